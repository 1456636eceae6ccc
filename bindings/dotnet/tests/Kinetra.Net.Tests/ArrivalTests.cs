using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Kinetra.Tests;

/// <summary>Profiles, waiting for arrival and the upload stream, against kinetra-sim's faults.</summary>
public class ArrivalTests
{
    private static string SimProfilePath =>
        Path.Combine(Path.GetDirectoryName(Simulator.Executable)!, "..", "..", "..", "share", "profiles",
                     "kinetra-sim.json");

    private static string SimProfileText => File.ReadAllText(SimProfilePath);

    [Fact]
    public void BuiltInProfileIsTheShippedFile()
    {
        var builtIn = Profile.KinetraSim();
        var file = Profile.Load(SimProfilePath);
        Assert.Equal("kinetra-sim", builtIn.Name);
        Assert.Equal(file.Axes.Keys, builtIn.Axes.Keys);
        Assert.Equal(file.Arrival.SettleUploads, builtIn.Arrival.SettleUploads);
        Assert.True(builtIn.RelativeTargetsAdd);
    }

    [Theory]
    [InlineData("\"name\": \"kinetra-sim\"", "\"name\": \"\"", "name: must not be empty")]
    [InlineData("\"relative_targets_add\": true", "\"relative_targets_add\": 1", "relative_targets_add: must be true or false")]
    [InlineData("\"offset\": 1, \"type\": \"i16\"", "\"offset\": 13, \"type\": \"i16\"", "axes.x.position.offset: must be between 0 and 12")]
    [InlineData("\"offset\": 5, \"type\": \"i16\"", "\"offset\": 12, \"type\": \"i16\"", "axes.z.position: reaches past the 13 payload bytes (offset 12 + 2 bytes)")]
    [InlineData("\"offset\": 7, \"type\": \"u32\"", "\"offset\": 7, \"type\": \"f32\"", "fields.frame.type: must be one of u8, i8, u16, i16, u32, i32 (not \"f32\")")]
    [InlineData("\"timeout\": 30", "\"timeout\": 0", "arrival.timeout: must be a number above 0")]
    [InlineData("\"settle_uploads\": 3", "\"settle_uploads\": 2.5", "arrival.settle_uploads: must be a whole number")]
    [InlineData("\"start_window\": 1.0", "\"start_window\": 60", "arrival.start_window: must not be longer than arrival.timeout")]
    [InlineData("\"tolerance\": 0", "\"tolerence\": 0", "arrival.tolerence: unknown field")]
    public void BadProfileNamesFileFieldAndFault(string good, string bad, string message)
    {
        Assert.Contains(good, SimProfileText);
        var e = Assert.Throws<ProfileException>(() => Profile.Parse(SimProfileText.Replace(good, bad), "bad.json"));
        Assert.Equal("bad.json: " + message, e.Message);
    }

    [Fact]
    public void TextThatIsNotJsonOrAMissingFile()
    {
        var e = Assert.Throws<ProfileException>(() => Profile.Parse("{\"name\": ", "cut.json"));
        Assert.StartsWith("cut.json: not JSON: ", e.Message);
        e = Assert.Throws<ProfileException>(() => Profile.Load("/nonexistent/p.json"));
        Assert.Equal("/nonexistent/p.json: cannot be read", e.Message);
    }

    [Fact]
    public async Task WaitReturnsTheFinalReading()
    {
        using var sim = new Simulator();
        using var platform = new Platform(sim.Port);
        platform.Flush();
        platform.MoveX(1500);
        var r = await platform.WaitForArrivalAsync(x: 1500);
        Assert.Equal(1500, r["x"]);
        Assert.False(r.Moving);
        platform.MoveAbsolute(new Motion(-200), new Motion(300), new Motion(40));
        r = platform.WaitForArrival(x: -200, y: 300, z: 40);
        Assert.Equal(new double[] { -200, 300, 40 }, new[] { r["x"], r["y"], r["z"] });
    }

    public static IEnumerable<object[]> Faults() => new[]
    {
        new object[] { new[] { "--speed", "200" }, 'y', (short)5000, 1.0, ArrivalReason.Timeout },
        new object[] { new[] { "--stall", "x" }, 'x', (short)1500, 0.0, ArrivalReason.NoStart },
        new object[] { new[] { "--stop-short", "x:20" }, 'x', (short)1500, 2.0, ArrivalReason.NotSettled },
        new object[] { new[] { "--jitter", "z:50" }, 'z', (short)800, 2.0, ArrivalReason.NotSettled },
        new object[] { new[] { "--gap", "5" }, 'x', (short)1500, 0.0, ArrivalReason.Silent },
    };

    [Theory]
    [MemberData(nameof(Faults))]
    public async Task EachFaultEndsTheWaitWithItsReason(string[] simArgs, char axis, short target, double timeout,
                                                        ArrivalReason reason)
    {
        using var sim = new Simulator(simArgs);
        using var platform = new Platform(sim.Port);
        platform.Flush();
        TimeSpan? limit = timeout > 0 ? TimeSpan.FromSeconds(timeout) : null;
        Task<Reading> wait;
        switch (axis)
        {
            case 'x':
                platform.MoveX(target);
                wait = platform.WaitForArrivalAsync(x: target, timeout: limit);
                break;
            case 'y':
                platform.MoveY(target);
                wait = platform.WaitForArrivalAsync(y: target, timeout: limit);
                break;
            default:
                platform.MoveZ(target);
                wait = platform.WaitForArrivalAsync(z: target, timeout: limit);
                break;
        }
        var e = await Assert.ThrowsAsync<ArrivalException>(() => wait);
        Assert.Equal(reason, e.Reason);
        if (reason == ArrivalReason.Silent)
        {
            Assert.Null(e.Last);
        }
        else
        {
            Assert.NotNull(e.Last);
        }
        if (reason == ArrivalReason.NotSettled && axis == 'x')
        {
            Assert.Equal(1480, e.Last!["x"]);
        }
    }

    public static IEnumerable<object[]> RelativeMoves() => new[]
    {
        // simulator args, start (x, y, z), offsets (x, y, z), expected end (x, y, z), async
        new object[] { new string[0], new short[] { 1200, -300, 50 }, new short[] { 300, 500, -80 },
                       new short[] { 1500, 200, -30 }, false },
        new object[] { new string[0], new short[] { -700, 400, 900 }, new short[] { 0, -650, 25 },
                       new short[] { -700, -250, 925 }, true },
        // Past the end of the word: the platform and the wait both stop at 32767.
        new object[] { new[] { "--speed", "100000" }, new short[] { 32000, 0, -32000 }, new short[] { 1000, 5, -1000 },
                       new short[] { 32767, 5, -32768 }, false },
    };

    [Theory]
    [MemberData(nameof(RelativeMoves))]
    public async Task RelativeMoveArrivesAtStartPlusOffset(string[] simArgs, short[] start, short[] offsets,
                                                           short[] end, bool useAsync)
    {
        using var sim = new Simulator(simArgs);
        using var platform = new Platform(sim.Port);
        platform.MoveAbsolute(new Motion(start[0]), new Motion(start[1]), new Motion(start[2]));
        platform.WaitForArrival(start[0], start[1], start[2]);
        var r = useAsync
            ? await platform.MoveRelativeAndWaitAsync(new Motion(offsets[0]), new Motion(offsets[1]), new Motion(offsets[2]))
            : platform.MoveRelativeAndWait(new Motion(offsets[0]), new Motion(offsets[1]), new Motion(offsets[2]));
        Assert.Equal(end.Select(v => (double)v), new[] { r["x"], r["y"], r["z"] });
        Assert.False(r.Moving);
        var frames = sim.WaitForFrames(2);
        Assert.Equal(new[] { "move XYZ abs", "move XYZ rel" }, frames.Select(f => f.Command));
        Assert.Equal($"X[target {offsets[0]} aux1 0 aux2 0] Y[target {offsets[1]} aux1 0 aux2 0] " +
                     $"Z[target {offsets[2]} aux1 0 aux2 0]", frames[1].Axes);
    }

    // A marker move after a refusal: once the simulator has logged it, any frame the refused call
    // had sent would be logged before it.
    private static void AssertOnlyMarkerLogged(Simulator sim, Platform platform, params string[] before)
    {
        platform.MoveY(7);
        sim.WaitForFrames(before.Length + 1);
        Assert.Equal(before.Append("move Y"), sim.Frames.Select(f => f.Command));
    }

    [Theory]
    [InlineData("\"relative_targets_add\": true", "\"relative_targets_add\": false")]
    [InlineData(",\n  \"relative_targets_add\": true", "")]
    public async Task RelativeWaitWithoutRelativeTargetsAddSendsNothing(string good, string bad)
    {
        Assert.Contains(good, SimProfileText);
        var profile = Profile.Parse(SimProfileText.Replace(good, bad), "norel.json");
        Assert.False(profile.RelativeTargetsAdd);
        using var sim = new Simulator();
        using var platform = new Platform(sim.Port);
        var e = Assert.Throws<ProfileException>(
            () => platform.MoveRelativeAndWait(new Motion(10), new Motion(0), new Motion(0), profile));
        Assert.StartsWith("norel.json: relative_targets_add: not true", e.Message);
        e = await Assert.ThrowsAsync<ProfileException>(
            () => platform.MoveRelativeAndWaitAsync(new Motion(10), new Motion(0), new Motion(0), profile));
        Assert.StartsWith("norel.json: relative_targets_add: not true", e.Message);
        AssertOnlyMarkerLogged(sim, platform);
    }

    [Theory]
    [InlineData('x', 0)]
    [InlineData('z', 2)]
    public async Task RelativeWaitOnAMovingPlatformSendsNothing(char axis, int bit)
    {
        using var sim = new Simulator("--speed", "200");
        using var platform = new Platform(sim.Port);
        string move;
        if (axis == 'x')
        {
            platform.MoveX(5000);
            move = "move X";
        }
        else
        {
            platform.MoveZ(5000);
            move = "move Z";
        }
        var until = DateTime.UtcNow.AddSeconds(5);
        while ((platform.ReadUpload().Byte0 & (1 << bit)) == 0)
        {
            Assert.True(DateTime.UtcNow < until, "the simulator never reported axis " + axis + " moving");
        }
        var e = await Assert.ThrowsAsync<InvalidOperationException>(
            () => platform.MoveRelativeAndWaitAsync(new Motion(10), new Motion(20), new Motion(30)));
        Assert.Equal("axis " + axis + " is moving: a relative move is waited for from rest; nothing sent", e.Message);
        AssertOnlyMarkerLogged(sim, platform, move);
    }

    [Fact]
    public async Task CancellationEndsAWait()
    {
        using var sim = new Simulator("--stall", "y");
        using var platform = new Platform(sim.Port);
        using var cancel = new CancellationTokenSource(TimeSpan.FromMilliseconds(300));
        var profile = Profile.Parse(SimProfileText.Replace("\"start_window\": 1.0", "\"start_window\": 20"), "slow.json");
        platform.MoveY(100);
        await Assert.ThrowsAnyAsync<OperationCanceledException>(
            () => platform.WaitForArrivalAsync(y: 100, profile: profile, cancellationToken: cancel.Token));
    }

    [Fact]
    public void UploadsStopCleanlyWhenThePlatformIsDisposed()
    {
        using var sim = new Simulator();
        var platform = new Platform(sim.Port);
        var frames = new List<double>();
        using var timer = new Timer(_ => platform.Dispose(), null, 600, Timeout.Infinite);
        foreach (var r in platform.Uploads(TimeSpan.FromMilliseconds(50)))
        {
            frames.Add(r["frame"]);
        }
        Assert.True(frames.Count >= 3, "uploads seen: " + frames.Count);
        Assert.Equal(frames.OrderBy(f => f).Distinct(), frames);
    }
}
