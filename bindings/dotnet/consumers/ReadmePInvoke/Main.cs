// Drives kinetra-sim through the raw declarations of docs/reference/dotnet-api.md alone.
// Usage: ReadmePInvoke PORT; exit 0 when a move is sent, one beyond the window is refused with
// its Chinese text decoded, an upload is read, and a missing port gives the OS error.
using System;
using System.Runtime.InteropServices;

internal static class Program
{
    private static int Main(string[] args)
    {
        var limits = new Kinetra.AxisLimits { XMax = 100, XMin = -100, YMax = 100, YMin = -100, ZMax = 100, ZMin = -100 };
        IntPtr h = Kinetra.axis_init(args[0], 0x01, ref limits);
        if (h == IntPtr.Zero)
        {
            Console.WriteLine("open failed: OS error " + Marshal.GetLastWin32Error());
            return 1;
        }
        int sent = Kinetra.axis_x_move(h, 50, 1, 2);
        int refused = Kinetra.axis_x_move(h, 101, 0, 0);
        string text = Kinetra.Error(h);
        Kinetra.AxisUpload up;
        int read = Kinetra.axis_read_upload(h, out up);
        Kinetra.axis_close(h);
        IntPtr none = Kinetra.axis_init("/dev/kinetra-no-such-port", 0x01, IntPtr.Zero);
        int error = none == IntPtr.Zero ? Marshal.GetLastWin32Error() : -1;
        bool ok = sent == 12 && refused == -6 && text == "X轴超出限位" && read == 0 && up.Tail.Length == 6 && error == 2;
        Console.WriteLine("readme listing: sent " + sent + ", refused " + refused + " (" +
                          (text == "X轴超出限位" ? "X轴超出限位 decoded" : "text wrong: " + text) + "), read " + read +
                          ", missing port OS error " + error + (ok ? ": ok" : ": FAILED"));
        return ok ? 0 : 1;
    }
}
