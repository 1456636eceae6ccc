using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

namespace Kinetra
{
    /// <summary>Makes sure the Kinetra.dll that matches the process is the one DllImport("Kinetra")
    /// binds to, before the first call. Windows only: elsewhere the runtime's own probing finds
    /// libKinetra.so (beside the program, through deps.json, or through the loader's path).</summary>
    /// <remarks>A .NET Framework AnyCPU program gets the package's two DLLs in x86\ and x64\ beside
    /// it; an x86 or x64 program gets one DLL beside it; a .NET 5+ program gets it through its
    /// deps.json. The folders tried, in order: &lt;assembly folder&gt;\&lt;arch&gt;,
    /// &lt;assembly folder&gt;, the same two under the application base when that differs, then
    /// the Windows search path. When none loads, the exception names each one and why.</remarks>
    internal static class NativeLoader
    {
        internal const string WindowsFile = "Kinetra.dll";

        private static readonly object Gate = new object();
        private static bool _attempted;
        private static string? _failure;

        /// <summary>Loads the native library once; throws <see cref="DllNotFoundException"/> naming
        /// every place tried when it cannot, on this and every later call.</summary>
        internal static void EnsureLoaded()
        {
            lock (Gate)
            {
                if (!_attempted)
                {
                    _attempted = true;
                    _failure = IsWindows ? Load() : null;
                }
            }
            if (_failure != null)
            {
                throw new DllNotFoundException(_failure);
            }
        }

        private static bool IsWindows => Environment.OSVersion.Platform == PlatformID.Win32NT;

        internal static string ProcessArchitecture
        {
            get
            {
#if NET8_0_OR_GREATER
                switch (RuntimeInformation.ProcessArchitecture)
                {
                    case Architecture.X86: return "x86";
                    case Architecture.X64: return "x64";
                    case Architecture.Arm64: return "arm64";
                    default: return RuntimeInformation.ProcessArchitecture.ToString().ToLowerInvariant();
                }
#else
                return IntPtr.Size == 8 ? "x64" : "x86";
#endif
            }
        }

        /// <summary>The full paths tried, most specific first, without repeats.</summary>
        internal static List<string> Candidates()
        {
            var folders = new List<string>();
            string assemblyFolder = Path.GetDirectoryName(typeof(NativeLoader).Assembly.Location) ?? "";
            foreach (string folder in new[] { assemblyFolder, AppDomain.CurrentDomain.BaseDirectory ?? "" })
            {
                if (folder.Length == 0)
                {
                    continue; // a single-file bundle has no assembly folder
                }
                string root = folder.TrimEnd(Path.DirectorySeparatorChar, Path.AltDirectorySeparatorChar);
                foreach (string candidate in new[] { Path.Combine(root, ProcessArchitecture, WindowsFile),
                                                     Path.Combine(root, WindowsFile) })
                {
                    if (!folders.Exists(f => string.Equals(f, candidate, StringComparison.OrdinalIgnoreCase)))
                    {
                        folders.Add(candidate);
                    }
                }
            }
            return folders;
        }

        // Returns null once a Kinetra.dll is loaded, else the message naming everything tried.
        private static string? Load()
        {
#if NET8_0_OR_GREATER
            // .NET 5+: the runtime's own probing (deps.json, the app folder) first, from the resolver.
            NativeLibrary.SetDllImportResolver(typeof(NativeLoader).Assembly, Resolve);
            return null;
#else
            var tried = new StringBuilder();
            foreach (string path in Candidates())
            {
                if (!File.Exists(path))
                {
                    tried.Append("\n  ").Append(path).Append(": no such file");
                    continue;
                }
                // The full path, so a DllImport("Kinetra") later finds this module already loaded;
                // its own imports are searched for from its folder.
                if (LoadLibraryExW(path, IntPtr.Zero, LOAD_WITH_ALTERED_SEARCH_PATH) != IntPtr.Zero)
                {
                    return null;
                }
                tried.Append("\n  ").Append(path).Append(": ").Append(Describe(Marshal.GetLastWin32Error()));
            }
            if (LoadLibraryExW(WindowsFile, IntPtr.Zero, 0) != IntPtr.Zero)
            {
                return null;
            }
            tried.Append("\n  ").Append(WindowsFile).Append(" on the Windows search path: ")
                 .Append(Describe(Marshal.GetLastWin32Error()));
            return Failure(tried.ToString());
#endif
        }

        private static string Failure(string tried) =>
            $"{WindowsFile} for this {ProcessArchitecture} process could not be loaded. Tried:{tried}\n" +
            "The Kinetra.Net package puts it beside the program for an x86 or x64 build, and in x86\\ and " +
            "x64\\ beside it for AnyCPU; a DLL of the other bitness fails with error 193.";

        private static string Describe(int error) =>
            $"Windows error {error} ({new System.ComponentModel.Win32Exception(error).Message})";

#if NET8_0_OR_GREATER
        [ThreadStatic]
        private static bool _resolving;

        private static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != NativeMethods.Library || _resolving)
            {
                return IntPtr.Zero;
            }
            _resolving = true;
            try
            {
                if (NativeLibrary.TryLoad(name, assembly, searchPath, out IntPtr handle))
                {
                    return handle;
                }
                var tried = new StringBuilder("\n  Kinetra through the runtime's probing (deps.json, the program's folder, the search path): not loaded");
                foreach (string path in Candidates())
                {
                    if (!File.Exists(path))
                    {
                        tried.Append("\n  ").Append(path).Append(": no such file");
                    }
                    else if (NativeLibrary.TryLoad(path, out handle))
                    {
                        return handle;
                    }
                    else
                    {
                        tried.Append("\n  ").Append(path).Append(": present, but would not load (another bitness?)");
                    }
                }
                throw new DllNotFoundException(Failure(tried.ToString()));
            }
            finally
            {
                _resolving = false;
            }
        }
#else
        private const uint LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibraryExW(string fileName, IntPtr file, uint flags);
#endif
    }
}
