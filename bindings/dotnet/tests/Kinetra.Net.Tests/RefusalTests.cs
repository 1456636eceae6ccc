using System;
using Xunit;

namespace Kinetra.Tests;

/// <summary>Moves the window refuses: the right exception, the library's Chinese text intact,
/// and nothing on the wire.</summary>
public class RefusalTests
{
    // X [-1000, 1000], Y [-1000, 1000], Z [-1000, 1000] unless a row says otherwise.
    [Theory]
    [InlineData("MoveX 1001", 1000, -1000, 1000, -1000, 1000, -1000, Axis.X, "X轴超出限位")]
    [InlineData("MoveX -1001", 1000, -1000, 1000, -1000, 1000, -1000, Axis.X, "X轴超出限位")]
    [InlineData("MoveY 5000", 1000, -1000, 1000, -1000, 1000, -1000, Axis.Y, "Y轴超出限位")]
    [InlineData("MoveZ -32768", 1000, -1000, 1000, -1000, 1000, -1000, Axis.Z, "Z轴超出限位")]
    // A single-axis move is judged with 0 on the other axes.
    [InlineData("MoveX 15", 1000, -1000, 20, 10, 1000, -1000, Axis.Y, "Y轴超出限位")]
    [InlineData("MoveAbsolute 0 0 1001", 1000, -1000, 1000, -1000, 1000, -1000, Axis.Z, "Z轴超出限位")]
    [InlineData("MoveRelative 0 -1001 0", 1000, -1000, 1000, -1000, 1000, -1000, Axis.Y, "Y轴超出限位")]
    public void OutsideTheWindowThrowsLimitException(string call, int xMax, int xMin, int yMax, int yMin,
                                                     int zMax, int zMin, Axis axis, string text)
    {
        using var sim = new Simulator("--rate", "1");
        using (var platform = new Platform(sim.Port, 0x01, new Limits(xMax, xMin, yMax, yMin, zMax, zMin)))
        {
            var e = Assert.Throws<LimitException>(() => Calls.Move(platform, call));
            Assert.Equal(axis, e.Axis);
            Assert.Equal(-6, e.Code);
            Assert.Equal(text, e.NativeMessage);
            Assert.Equal(text, platform.LastError);
            Assert.Contains($"{axis} axis beyond its limit", e.Message);
            Assert.Contains(text, e.Message);
            // Refused moves send nothing: the first frame logged is the next good one, a move
            // to the middle of the window. A success leaves the text as it was.
            platform.MoveAbsolute(new Motion((short)((xMax + xMin) / 2), 42), new Motion((short)((yMax + yMin) / 2)),
                                  new Motion((short)((zMax + zMin) / 2), 0, 43));
            Assert.Equal(text, platform.LastError);
        }
        var frame = Assert.Single(sim.WaitForFrames(1));
        Assert.Equal($"X[target {(xMax + xMin) / 2} aux1 42 aux2 0] Y[target {(yMax + yMin) / 2} aux1 0 aux2 0] " +
                     $"Z[target {(zMax + zMin) / 2} aux1 0 aux2 43]", frame.Axes);
    }

    [Fact]
    public void InsideTheWindowIsSent()
    {
        using var sim = new Simulator("--rate", "1");
        using (var platform = new Platform(sim.Port, 0x01, new Limits(1000, -1000, 1000, -1000, 1000, -1000)))
        {
            platform.MoveX(1000);
            platform.MoveY(-1000);
            platform.MoveAbsolute(new Motion(1000), new Motion(-1000), new Motion(0));
        }
        Assert.Equal(3, sim.WaitForFrames(3).Count);
    }

    [Fact]
    public void FromRangesTakesEachAxisMinimumFirst()
    {
        var limits = Limits.FromRanges(-1, 2, -3, 4, -5, 6);
        Assert.Equal(new[] { -1, 2, -3, 4, -5, 6 },
                     new[] { limits.XMin, limits.XMax, limits.YMin, limits.YMax, limits.ZMin, limits.ZMax });
        Assert.Equal(new Limits(2, -1, 4, -3, 6, -5), limits);
    }

    // Each row: the window as (min, max) pairs, one move, and the axis that refuses it (null: sent).
    // An inverted pair (min above max) holds no target, so it refuses every move, on any axis.
    [Theory]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveX -10", null)]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveX 20", null)]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveX -11", Axis.X)]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveX 21", Axis.X)]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveY 5", null)]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveY -1", Axis.Y)]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveAbsolute 20 5 -300", null)]
    [InlineData(-10, 20, 0, 5, -300, 300, "MoveRelative 0 0 301", Axis.Z)]
    [InlineData(-1000, 1000, 10, -10, -1000, 1000, "MoveY 0", Axis.Y)]
    [InlineData(-1000, 1000, 10, -10, -1000, 1000, "MoveY 10", Axis.Y)]
    [InlineData(-1000, 1000, 10, -10, -1000, 1000, "MoveX 0", Axis.Y)]
    [InlineData(-1000, 1000, 10, -10, -1000, 1000, "MoveZ 5", Axis.Y)]
    [InlineData(-1000, 1000, 10, -10, -1000, 1000, "MoveAbsolute 0 -10 0", Axis.Y)]
    [InlineData(5, -5, -1000, 1000, -1000, 1000, "MoveX 0", Axis.X)]
    public void FromRangesWindowJudgesMoves(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax,
                                            string call, Axis? refusedBy)
    {
        using var sim = new Simulator("--rate", "1");
        using (var platform = new Platform(sim.Port, 0x01, Limits.FromRanges(xMin, xMax, yMin, yMax, zMin, zMax)))
        {
            if (refusedBy is Axis axis)
            {
                Assert.Equal(axis, Assert.Throws<LimitException>(() => Calls.Move(platform, call)).Axis);
            }
            else
            {
                Calls.Move(platform, call);
            }
        }
        // A marker from a handle without a window: once it is logged, so is anything sent before it.
        using (var marker = new Platform(sim.Port))
        {
            marker.MoveZ(7, 0, 99);
        }
        int expected = refusedBy == null ? 2 : 1;
        var frames = sim.WaitForFrames(expected);
        Assert.Equal(expected, frames.Count);
        Assert.Equal("Z[target 7 aux1 0 aux2 99]", frames[frames.Count - 1].Axes);
    }
}
