using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;

namespace Kinetra
{
    /// <summary>The soft-limit window: for each axis the inclusive range of targets a move may
    /// carry. A move with a target outside it is refused before anything is sent.</summary>
    /// <remarks>Build one with <see cref="FromRanges"/>, which takes each axis's minimum first. The
    /// constructor keeps the order of the native record (maximum first). Every move is judged on
    /// all three axes, a single-axis move with 0 on the two others, so a window that leaves out 0
    /// on one axis refuses every move that does not name a target there. A window whose minimum
    /// is above its maximum is allowed and kept as given: it holds no target at all, so it refuses
    /// every move, whatever axis it names (a way to lock the platform).</remarks>
    public readonly struct Limits
    {
        /// <summary>A window in the native record's order: each axis's maximum, then its minimum.
        /// Prefer <see cref="FromRanges"/>, whose order is the usual (min, max).</summary>
        /// <param name="xMax">Largest X target allowed.</param>
        /// <param name="xMin">Smallest X target allowed.</param>
        /// <param name="yMax">Largest Y target allowed.</param>
        /// <param name="yMin">Smallest Y target allowed.</param>
        /// <param name="zMax">Largest Z target allowed.</param>
        /// <param name="zMin">Smallest Z target allowed.</param>
        public Limits(int xMax, int xMin, int yMax, int yMin, int zMax, int zMin)
        {
            XMax = xMax;
            XMin = xMin;
            YMax = yMax;
            YMin = yMin;
            ZMax = zMax;
            ZMin = zMin;
        }

        /// <summary>A window from one (minimum, maximum) pair per axis, both ends allowed:
        /// <c>Limits.FromRanges(-1000, 1000, -1000, 1000, 0, 500)</c>. A minimum above its maximum
        /// is kept as given; such a window refuses every move (see the remarks on <see cref="Limits"/>).</summary>
        /// <param name="xMin">Smallest X target allowed.</param>
        /// <param name="xMax">Largest X target allowed.</param>
        /// <param name="yMin">Smallest Y target allowed.</param>
        /// <param name="yMax">Largest Y target allowed.</param>
        /// <param name="zMin">Smallest Z target allowed.</param>
        /// <param name="zMax">Largest Z target allowed.</param>
        /// <returns>The window, ready to pass to <see cref="Platform(string, byte, Limits?)"/>.</returns>
        public static Limits FromRanges(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax) =>
            new Limits(xMax, xMin, yMax, yMin, zMax, zMin);

        /// <summary>Largest X target allowed.</summary>
        public int XMax { get; }

        /// <summary>Smallest X target allowed.</summary>
        public int XMin { get; }

        /// <summary>Largest Y target allowed.</summary>
        public int YMax { get; }

        /// <summary>Smallest Y target allowed.</summary>
        public int YMin { get; }

        /// <summary>Largest Z target allowed.</summary>
        public int ZMax { get; }

        /// <summary>Smallest Z target allowed.</summary>
        public int ZMin { get; }

        internal NativeMethods.AxisLimits ToNative() => new NativeMethods.AxisLimits
        {
            XMax = XMax, XMin = XMin, YMax = YMax, YMin = YMin, ZMax = ZMax, ZMin = ZMin,
        };

        /// <summary>The window as "X [min, max], Y [min, max], Z [min, max]".</summary>
        /// <returns>The text.</returns>
        public override string ToString() =>
            $"X [{XMin}, {XMax}], Y [{YMin}, {YMax}], Z [{ZMin}, {ZMax}]";
    }

    /// <summary>One axis of a three-axis move. Only Target is judged against the window;
    /// Aux1 and Aux2 are sent to the platform unchanged.</summary>
    public readonly struct Motion
    {
        /// <summary>One axis's part of a three-axis move.</summary>
        /// <param name="target">The target word, judged against the window.</param>
        /// <param name="aux1">First auxiliary word, sent unchanged.</param>
        /// <param name="aux2">Second auxiliary word, sent unchanged.</param>
        public Motion(short target, ushort aux1 = 0, ushort aux2 = 0)
        {
            Target = target;
            Aux1 = aux1;
            Aux2 = aux2;
        }

        /// <summary>The target word, judged against the window.</summary>
        public short Target { get; }

        /// <summary>First auxiliary word, sent unchanged.</summary>
        public ushort Aux1 { get; }

        /// <summary>Second auxiliary word, sent unchanged.</summary>
        public ushort Aux2 { get; }

        internal NativeMethods.AxisMotion ToNative() =>
            new NativeMethods.AxisMotion { Target = Target, Aux1 = Aux1, Aux2 = Aux2 };

        /// <summary>The motion as "target T aux1 A aux2 B".</summary>
        /// <returns>The text.</returns>
        public override string ToString() => $"target {Target} aux1 {Aux1} aux2 {Aux2}";
    }

    /// <summary>The latest upload record: payload bytes 0..12 of the platform's upload frame.
    /// The library gives the fields no further meaning.</summary>
    public sealed class Upload
    {
        /// <summary>The number of payload bytes in an upload record.</summary>
        public const int Size = 13;

        private readonly byte[] _raw;

        internal Upload(NativeMethods.AxisUpload native)
        {
            _raw = new byte[Size];
            _raw[0] = native.Byte0;
            WriteWord(_raw, 1, native.Word1);
            WriteWord(_raw, 3, native.Word2);
            WriteWord(_raw, 5, native.Word3);
            Array.Copy(native.Tail, 0, _raw, 7, 6);
            Byte0 = native.Byte0;
            Word1 = native.Word1;
            Word2 = native.Word2;
            Word3 = native.Word3;
            Tail = new ReadOnlyCollection<byte>((byte[])native.Tail.Clone());
            Raw = new ReadOnlyCollection<byte>(_raw);
        }

        /// <summary>Payload byte 0.</summary>
        public byte Byte0 { get; }

        /// <summary>Payload bytes 1..2, a signed little-endian word.</summary>
        public short Word1 { get; }

        /// <summary>Payload bytes 3..4, a signed little-endian word.</summary>
        public short Word2 { get; }

        /// <summary>Payload bytes 5..6, a signed little-endian word.</summary>
        public short Word3 { get; }

        /// <summary>Payload bytes 7..12, a read-only copy.</summary>
        public IReadOnlyList<byte> Tail { get; }

        /// <summary>All 13 payload bytes as on the wire (words little-endian), read-only.</summary>
        public IReadOnlyList<byte> Raw { get; }

        /// <summary>A new array holding the 13 payload bytes.</summary>
        public byte[] ToArray() => (byte[])_raw.Clone();

        private static void WriteWord(byte[] to, int at, short word)
        {
            to[at] = (byte)(word & 0xFF);
            to[at + 1] = (byte)((word >> 8) & 0xFF);
        }

        /// <summary>The record as "byte0 0xNN word1 A word2 B word3 C tail NN-NN-...".</summary>
        /// <returns>The text.</returns>
        public override string ToString() =>
            $"byte0 0x{Byte0:X2} word1 {Word1} word2 {Word2} word3 {Word3} tail {BitConverter.ToString(_raw, 7, 6)}";
    }
}
