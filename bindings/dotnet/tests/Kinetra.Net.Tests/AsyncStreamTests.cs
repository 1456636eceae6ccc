using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Kinetra.Tests;

/// <summary>The async stream of uploads ends when the platform is disposed or the token is cancelled.</summary>
public class AsyncStreamTests
{
    [Fact]
    public async Task UploadsAsyncEndsOnDisposeAndOnCancel()
    {
        using var sim = new Simulator();
        var platform = new Platform(sim.Port);
        var frames = new List<double>();
        _ = Task.Delay(600).ContinueWith(_ => platform.Dispose());
        await foreach (var r in platform.UploadsAsync(TimeSpan.FromMilliseconds(50)))
        {
            frames.Add(r["frame"]);
        }
        Assert.True(frames.Count >= 3);
        Assert.Equal(frames.OrderBy(f => f).Distinct(), frames);

        using var platform2 = new Platform(sim.Port);
        using var cancel = new CancellationTokenSource(400);
        int n = 0;
        await Assert.ThrowsAnyAsync<OperationCanceledException>(async () =>
        {
            await foreach (var r in platform2.UploadsAsync(TimeSpan.FromMilliseconds(50), cancellationToken: cancel.Token))
            {
                n++;
            }
        });
        Assert.True(n >= 2);
    }
}
