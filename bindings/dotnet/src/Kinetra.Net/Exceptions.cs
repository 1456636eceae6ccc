using System;
using System.ComponentModel;

namespace Kinetra
{
    /// <summary>A call of the library failed. <see cref="Code"/> is its result, <see cref="NativeMessage"/>
    /// the library's own text (UTF-8, often Chinese) or null when the failure carries none, and
    /// <see cref="Exception.Message"/> an English gloss followed by both.</summary>
    public class KinetraException : Exception
    {
        /// <summary>A failure with the library's result and text.</summary>
        /// <param name="code">The library's result (negative), or a byte count for a short write.</param>
        /// <param name="nativeMessage">The library's error text, or null when it set none.</param>
        /// <param name="gloss">An English description, the start of <see cref="Exception.Message"/>.</param>
        public KinetraException(int code, string? nativeMessage, string gloss)
            : base(Compose(code, nativeMessage, gloss))
        {
            Code = code;
            NativeMessage = nativeMessage;
        }

        /// <summary>For failures that have no result of their own (a port that would not open).</summary>
        /// <param name="message">The whole message.</param>
        /// <param name="code">The value <see cref="Code"/> reports.</param>
        /// <param name="inner">The cause, or null.</param>
        protected KinetraException(string message, int code, Exception? inner) : base(message, inner)
        {
            Code = code;
        }

        /// <summary>The library's result: -6 refused, -7 bad frame, -8 silence, -1 null argument;
        /// a positive byte count for <see cref="IncompleteWriteException"/>; the OS error for
        /// <see cref="PortOpenException"/>.</summary>
        public int Code { get; }

        /// <summary>The library's own error text exactly as it gave it, or null when the failure
        /// carries none.</summary>
        public string? NativeMessage { get; }

        private static string Compose(int code, string? nativeMessage, string gloss) =>
            string.IsNullOrEmpty(nativeMessage)
                ? $"{gloss} [result {code}]"
                : $"{gloss} ({nativeMessage}) [result {code}]";
    }

    /// <summary>The three axes of the platform.</summary>
    public enum Axis
    {
        /// <summary>The X axis.</summary>
        X,

        /// <summary>The Y axis.</summary>
        Y,

        /// <summary>The Z axis.</summary>
        Z,
    }

    /// <summary>A target lies outside the soft-limit window; nothing was sent.</summary>
    public sealed class LimitException : KinetraException
    {
        /// <summary>A refusal on <paramref name="axis"/>.</summary>
        /// <param name="axis">The first axis whose target is outside the window.</param>
        /// <param name="nativeMessage">The library's text ("X轴超出限位" and so on).</param>
        public LimitException(Axis axis, string? nativeMessage)
            : base(NativeMethods.AXIS_E_REFUSED, nativeMessage, $"{axis} axis beyond its limit")
        {
            Axis = axis;
        }

        /// <summary>The first axis (in the order X, Y, Z) whose target is outside the window.</summary>
        public Axis Axis { get; }
    }

    /// <summary>The move's frame could not be sent: the write failed or sent nothing at all.</summary>
    public class SendException : KinetraException
    {
        /// <summary>A failed write.</summary>
        /// <param name="nativeMessage">The library's text ("串口发送失败").</param>
        public SendException(string? nativeMessage)
            : base(NativeMethods.AXIS_E_REFUSED, nativeMessage, "serial send failed")
        {
        }

        /// <summary>For subclasses with a result and gloss of their own.</summary>
        /// <param name="code">The library's result.</param>
        /// <param name="nativeMessage">The library's text, or null.</param>
        /// <param name="gloss">An English description.</param>
        protected SendException(int code, string? nativeMessage, string gloss) : base(code, nativeMessage, gloss)
        {
        }
    }

    /// <summary>The write timed out part-way: only Written of the frame's Expected bytes went out,
    /// so the platform got a broken frame. Code is the library's result, the byte count.</summary>
    public sealed class IncompleteWriteException : SendException
    {
        /// <summary>A write cut short.</summary>
        /// <param name="written">Bytes of the frame that went out.</param>
        /// <param name="expected">Bytes in the whole frame (12 or 24).</param>
        public IncompleteWriteException(int written, int expected)
            : base(written, null, $"incomplete write: {written} of {expected} bytes sent")
        {
            Written = written;
            Expected = expected;
        }

        /// <summary>Bytes of the frame that went out.</summary>
        public int Written { get; }

        /// <summary>Bytes in the whole frame: 12 for a single-axis move, 24 for a three-axis one.</summary>
        public int Expected { get; }
    }

    /// <summary>Why an upload could not be read from the bytes that came.</summary>
    public enum FrameErrorKind
    {
        /// <summary>A message this version does not know.</summary>
        Unknown,

        /// <summary>No complete upload frame among the bytes ("未找到上传帧").</summary>
        NoUploadFrame,

        /// <summary>The newest upload frame's CRC did not match ("CRC校验失败").</summary>
        Crc,

        /// <summary>The upload frame's payload was shorter than a record ("载荷不足").</summary>
        ShortPayload,
    }

    /// <summary>Bytes arrived but no good upload frame was among them.</summary>
    public sealed class FrameException : KinetraException
    {
        /// <summary>A bad or missing upload frame.</summary>
        /// <param name="kind">What was wrong.</param>
        /// <param name="nativeMessage">The library's text.</param>
        public FrameException(FrameErrorKind kind, string? nativeMessage)
            : base(NativeMethods.AXIS_E_FRAME, nativeMessage, Gloss(kind))
        {
            Kind = kind;
        }

        /// <summary>What was wrong with the bytes.</summary>
        public FrameErrorKind Kind { get; }

        private static string Gloss(FrameErrorKind kind)
        {
            switch (kind)
            {
                case FrameErrorKind.NoUploadFrame: return "no upload frame found";
                case FrameErrorKind.Crc: return "CRC check failed";
                case FrameErrorKind.ShortPayload: return "payload too short";
                default: return "bad upload frame";
            }
        }
    }

    /// <summary>Nothing at all was received in about 500 ms.</summary>
    public sealed class SilentException : KinetraException
    {
        /// <summary>A silent line.</summary>
        public SilentException()
            : base(NativeMethods.AXIS_E_SILENT, null, "nothing received from the platform")
        {
        }
    }

    /// <summary>The port could not be opened. <see cref="ErrorCode"/> (also in
    /// <see cref="KinetraException.Code"/>) is the OS error of that open: errno on Linux,
    /// GetLastError() on Windows. <see cref="Exception.InnerException"/> is the
    /// <see cref="Win32Exception"/> for that error, whose message is <see cref="OsMessage"/>.</summary>
    public sealed class PortOpenException : KinetraException
    {
        /// <summary>A failed open of <paramref name="port"/>.</summary>
        /// <param name="port">The port name as given.</param>
        /// <param name="errorCode">The OS error of the open.</param>
        public PortOpenException(string port, int errorCode)
            : this(port, new Win32Exception(errorCode))
        {
        }

        private PortOpenException(string port, Win32Exception os)
            : base($"cannot open {port}: {os.Message} (OS error {os.NativeErrorCode})", os.NativeErrorCode, os)
        {
            Port = port;
            ErrorCode = os.NativeErrorCode;
            OsMessage = os.Message;
        }

        /// <summary>The port name as given to <see cref="Platform(string, byte, Limits?)"/>.</summary>
        public string Port { get; }

        /// <summary>The OS error of the open: errno on Linux (2 no such port, 11 or 16 held by
        /// another program, 13 no permission), GetLastError() on Windows (2 no such port,
        /// 5 in use or no permission).</summary>
        public int ErrorCode { get; }

        /// <summary>The OS's text for <see cref="ErrorCode"/>.</summary>
        public string OsMessage { get; }
    }
}
