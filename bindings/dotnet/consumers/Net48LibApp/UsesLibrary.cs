internal static class UsesLibrary
{
    internal static string Window() => Net48Lib.Stage.Window.ToString();
}
