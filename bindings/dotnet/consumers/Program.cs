// A user's program: Kinetra.Net from a package feed and nothing else. Built as a .NET Framework
// and a .NET 8 program by scripts/suites/80-dotnet.sh, so C# 7.3 only.
// Usage: App            prints what process it is and which Kinetra.Net it has
//        App PORT       moves X to 250, reads the position back from the platform's uploads,
//                       has a move beyond the window refused; exit 0 when all of that held
using System;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using Kinetra;

internal static class Program
{
    private static int Main(string[] args)
    {
        // UTF-8 whatever the console's code page (setting Console.OutputEncoding fails on a pipe under Wine).
        Console.SetOut(new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false)) { AutoFlush = true });
        Console.WriteLine("process: " + (IntPtr.Size * 8) + "-bit on " + RuntimeInformation.OSDescription +
                          ", " + RuntimeInformation.FrameworkDescription);
        Console.WriteLine("Kinetra.Net: " + typeof(Platform).Assembly.FullName);
        if (args.Length == 0)
        {
            return 0;
        }
        try
        {
            return Drive(args[0]);
        }
        catch (DllNotFoundException e)
        {
            Console.WriteLine("not loaded: " + e.Message);
            return 3;
        }
    }

    private static int Drive(string port)
    {
        using (var platform = new Platform(port, 0x01, Limits.FromRanges(-1000, 1000, -1000, 1000, -1000, 1000)))
        {
            platform.MoveX(250, 1, 2);
            Console.WriteLine("moved: X 250");
            Upload up = null;
            KinetraException lastFailure = null;
            var clock = Stopwatch.StartNew();
            while (clock.Elapsed < TimeSpan.FromSeconds(10))
            {
                // A read that comes in the middle of an upload, or while a loaded machine
                // holds the platform back, finds no whole frame: the next one will.
                try
                {
                    up = platform.ReadUpload(fresh: true);
                }
                catch (FrameException e)
                {
                    lastFailure = e;
                    continue;
                }
                catch (SilentException e)
                {
                    lastFailure = e;
                    continue;
                }
                if (up.Word1 == 250 && (up.Byte0 & 1) == 0)
                {
                    break;
                }
            }
            Console.WriteLine("upload: " + up);
            if (up == null || up.Word1 != 250)
            {
                Console.WriteLine("FAIL: the platform did not report X at 250" +
                                  (lastFailure == null ? "" : "; last failed read: " + lastFailure.Message));
                return 1;
            }
            Console.WriteLine("read back: X " + up.Word1);
            try
            {
                platform.MoveY(1001);
                Console.WriteLine("FAIL: MoveY(1001) was not refused");
                return 1;
            }
            catch (LimitException e)
            {
                bool right = e.Axis == Axis.Y && e.NativeMessage == "Y轴超出限位" && e.Code == -6;
                Console.WriteLine("refused: " + e.Axis + " " + e.NativeMessage + (right ? "" : " (FAIL: not as expected)"));
                if (!right)
                {
                    return 1;
                }
            }
        }
        Console.WriteLine("consumer: done");
        return 0;
    }
}
