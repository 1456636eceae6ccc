namespace Net48Lib
{
    /// <summary>The library's own entry: a window for its stage.</summary>
    public static class Stage
    {
        /// <summary>The window the stage uses.</summary>
        public static Kinetra.Limits Window => Kinetra.Limits.FromRanges(-1000, 1000, -1000, 1000, -1000, 1000);
    }
}
