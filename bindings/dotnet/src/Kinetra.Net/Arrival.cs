using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using System.Threading.Tasks;

namespace Kinetra
{
    /// <summary>Why a wait for arrival ended (the kinetra tool's exit status in brackets).</summary>
    public enum ArrivalReason
    {
        /// <summary>(0) At the target and settled.</summary>
        Arrived,
        /// <summary>(3) Still travelling when the time ran out.</summary>
        Timeout,
        /// <summary>(4) Never moved, and not at the target, within the start window.</summary>
        NoStart,
        /// <summary>(5) Stopped off target, or never held the target, when the time ran out.</summary>
        NotSettled,
        /// <summary>(6) No good upload for longer than the rule allows.</summary>
        Silent,
    }

    /// <summary>A wait that did not end with arrival: the reason, the last reading seen (null when
    /// none came) and the time taken.</summary>
    public sealed class ArrivalException : Exception
    {
        internal ArrivalException(ArrivalReason reason, Reading? last, TimeSpan elapsed, int uploads)
            : base(reason + " after " + elapsed.TotalSeconds.ToString("F2", System.Globalization.CultureInfo.InvariantCulture) +
                   " s, " + uploads + " uploads; last: " + (last == null ? "no upload" : last.ToString()))
        {
            Reason = reason;
            Last = last;
            Elapsed = elapsed;
            Uploads = uploads;
        }

        /// <summary>Why the wait ended.</summary>
        public ArrivalReason Reason { get; }
        /// <summary>The last good upload seen, or null.</summary>
        public Reading? Last { get; }
        /// <summary>From the start of the wait to its end.</summary>
        public TimeSpan Elapsed { get; }
        /// <summary>Good uploads read.</summary>
        public int Uploads { get; }
    }

    /// <summary>Waiting for a move to arrive, and uploads as a stream, under a platform profile:
    /// the same rule as "kinetra move ... --wait".</summary>
    public static class PlatformWaiting
    {
        private static readonly string[] AxisNames = { "x", "y", "z" };

        /// <summary>Reads uploads until every axis given has held its (raw) target under the profile's
        /// arrival rule (kinetra-sim's when <paramref name="profile"/> is null); returns the final reading.</summary>
        /// <exception cref="ArrivalException">the wait ended otherwise; Reason says why.</exception>
        /// <exception cref="ArgumentException">no target, or one on an axis the profile lacks.</exception>
        /// <exception cref="OperationCanceledException">cancelled.</exception>
        public static Reading WaitForArrival(this Platform platform, short? x = null, short? y = null, short? z = null,
                                             Profile? profile = null, TimeSpan? timeout = null,
                                             CancellationToken cancellationToken = default(CancellationToken))
        {
            if (platform == null)
            {
                throw new ArgumentNullException(nameof(platform));
            }
            profile = profile ?? Profile.KinetraSim();
            var targets = Targets(profile, x, y, z);
            var rule = profile.Arrival;
            double limit = timeout.HasValue ? timeout.Value.TotalSeconds : rule.Timeout;
            var clock = Stopwatch.StartNew();
            double lastGood = 0, streakStart = 0;
            Reading? first = null, last = null;
            bool started = false, everOnTarget = false, lastMoving = false;
            int streak = 0, count = 0;
            for (;;)
            {
                cancellationToken.ThrowIfCancellationRequested();
                if (clock.Elapsed.TotalSeconds >= limit)
                {
                    var reason = first == null ? ArrivalReason.Silent
                                 : !started && !everOnTarget ? ArrivalReason.NoStart
                                 : lastMoving ? ArrivalReason.Timeout : ArrivalReason.NotSettled;
                    throw new ArrivalException(reason, last, clock.Elapsed, count);
                }
                Reading? reading = null;
                try
                {
                    reading = profile.Read(platform.ReadUpload());
                }
                catch (SilentException)
                {
                }
                catch (FrameException)
                {
                }
                double now = clock.Elapsed.TotalSeconds;
                if (reading != null)
                {
                    bool moving = false, changed = false, onTarget = true;
                    foreach (var t in targets)
                    {
                        var axis = profile.Axes[t.Key];
                        long at = axis.Raw(reading.Upload.Raw);
                        bool axisMoving = axis.MovingOffset >= 0
                            ? axis.Moving(reading.Upload.Raw)
                            : last != null && axis.Raw(last.Upload.Raw) != at;
                        moving |= axisMoving;
                        changed |= first != null && axis.Raw(first.Upload.Raw) != at;
                        onTarget &= !axisMoving && Math.Abs(at - t.Value) <= rule.Tolerance;
                    }
                    first = first ?? reading;
                    last = reading;
                    lastGood = now;
                    count++;
                    lastMoving = moving;
                    started |= moving || changed;
                    if (onTarget)
                    {
                        everOnTarget = true;
                        if (streak++ == 0)
                        {
                            streakStart = now;
                        }
                        if (streak >= rule.SettleUploads && now - streakStart >= rule.SettleTime)
                        {
                            return reading;
                        }
                    }
                    else
                    {
                        streak = 0;
                    }
                }
                else if (now - lastGood > rule.Silence)
                {
                    throw new ArrivalException(ArrivalReason.Silent, last, clock.Elapsed, count);
                }
                if (first != null && !started && !everOnTarget && now > rule.StartWindow)
                {
                    throw new ArrivalException(ArrivalReason.NoStart, last, clock.Elapsed, count);
                }
            }
        }

        /// <summary>WaitForArrival on a pool thread; the token ends the wait between two reads.</summary>
        /// <exception cref="ArrivalException">the wait ended otherwise; Reason says why.</exception>
        public static Task<Reading> WaitForArrivalAsync(this Platform platform, short? x = null, short? y = null,
                                                        short? z = null, Profile? profile = null, TimeSpan? timeout = null,
                                                        CancellationToken cancellationToken = default(CancellationToken))
        {
            return Task.Run(() => WaitForArrival(platform, x, y, z, profile, timeout, cancellationToken), cancellationToken);
        }

        /// <summary>A relative move (command 0xA4) waited for like <see cref="WaitForArrival"/>: reads where
        /// the platform is (discarding uploads queued before the call), sends the move, and waits until
        /// every axis the profile describes holds its position read before plus its offset (clamped to a
        /// 16-bit word); returns the final reading. Only for a profile whose
        /// <see cref="Profile.RelativeTargetsAdd"/> is true, and only from rest.</summary>
        /// <param name="platform">The platform to move.</param>
        /// <param name="x">The X part: its target is the offset.</param>
        /// <param name="y">The Y part: its target is the offset.</param>
        /// <param name="z">The Z part: its target is the offset.</param>
        /// <param name="profile">The platform's profile; kinetra-sim's when null.</param>
        /// <param name="timeout">The whole wait's limit; the profile's when null.</param>
        /// <param name="cancellationToken">Ends the wait between two reads.</param>
        /// <returns>The reading that completed the arrival.</returns>
        /// <exception cref="ProfileException">the profile does not say relative_targets_add, so where the
        /// move ends is not known; nothing was read or sent.</exception>
        /// <exception cref="InvalidOperationException">an axis's moving bit is set in the reading taken
        /// before the move; nothing was sent.</exception>
        /// <exception cref="ArgumentException">a non-zero offset on an axis the profile lacks; nothing
        /// was sent.</exception>
        /// <exception cref="SilentException">no upload came to say where the platform is; nothing was
        /// sent.</exception>
        /// <exception cref="FrameException">no good upload came to say where the platform is; nothing
        /// was sent.</exception>
        /// <exception cref="LimitException">an offset is outside the window; nothing was sent.</exception>
        /// <exception cref="ArrivalException">the wait ended otherwise than by arrival; Reason says why.</exception>
        /// <exception cref="OperationCanceledException">cancelled (the move may have been sent).</exception>
        public static Reading MoveRelativeAndWait(this Platform platform, Motion x, Motion y, Motion z,
                                                  Profile? profile = null, TimeSpan? timeout = null,
                                                  CancellationToken cancellationToken = default(CancellationToken))
        {
            if (platform == null)
            {
                throw new ArgumentNullException(nameof(platform));
            }
            profile = profile ?? Profile.KinetraSim();
            var offsets = new long[] { x.Target, y.Target, z.Target };
            CheckRelativeWait(profile, offsets);
            cancellationToken.ThrowIfCancellationRequested();
            var before = platform.ReadUpload(fresh: true);
            var targets = RelativeTargets(profile, before, offsets);
            platform.MoveRelative(x, y, z);
            return WaitForArrival(platform, targets[0], targets[1], targets[2], profile, timeout, cancellationToken);
        }

        /// <summary>MoveRelativeAndWait on a pool thread; the token ends the wait between two reads.</summary>
        /// <param name="platform">The platform to move.</param>
        /// <param name="x">The X part: its target is the offset.</param>
        /// <param name="y">The Y part: its target is the offset.</param>
        /// <param name="z">The Z part: its target is the offset.</param>
        /// <param name="profile">The platform's profile; kinetra-sim's when null.</param>
        /// <param name="timeout">The whole wait's limit; the profile's when null.</param>
        /// <param name="cancellationToken">Ends the wait between two reads.</param>
        /// <returns>The reading that completed the arrival.</returns>
        /// <exception cref="ProfileException">the profile does not say relative_targets_add; nothing sent.</exception>
        /// <exception cref="InvalidOperationException">an axis is moving; nothing sent.</exception>
        /// <exception cref="ArrivalException">the wait ended otherwise; Reason says why.</exception>
        public static Task<Reading> MoveRelativeAndWaitAsync(this Platform platform, Motion x, Motion y, Motion z,
                                                             Profile? profile = null, TimeSpan? timeout = null,
                                                             CancellationToken cancellationToken = default(CancellationToken))
        {
            return Task.Run(() => MoveRelativeAndWait(platform, x, y, z, profile, timeout, cancellationToken),
                            cancellationToken);
        }

        // What can be refused before anything is read: a profile that cannot say where the move ends.
        private static void CheckRelativeWait(Profile profile, long[] offsets)
        {
            if (!profile.RelativeTargetsAdd)
            {
                throw new ProfileException(profile.Source + ": relative_targets_add: not true, so where a relative " +
                                           "move ends is not known and it cannot be waited for; nothing sent");
            }
            for (int i = 0; i < 3; i++)
            {
                if (offsets[i] != 0 && !profile.Axes.ContainsKey(AxisNames[i]))
                {
                    throw new ArgumentException(profile.Source + ": axes." + AxisNames[i] + ": missing, and a wait on axis " +
                                                AxisNames[i] + " needs its position; nothing sent");
                }
            }
        }

        // Each described axis's position before the move plus its offset; null for an axis not described.
        private static short?[] RelativeTargets(Profile profile, Upload before, long[] offsets)
        {
            var targets = new short?[3];
            for (int i = 0; i < 3; i++)
            {
                if (!profile.Axes.TryGetValue(AxisNames[i], out var axis))
                {
                    continue;
                }
                if (axis.Moving(before.Raw))
                {
                    throw new InvalidOperationException("axis " + AxisNames[i] +
                                                        " is moving: a relative move is waited for from rest; nothing sent");
                }
                long target = axis.Raw(before.Raw) + offsets[i];
                targets[i] = (short)Math.Max(short.MinValue, Math.Min(short.MaxValue, target));
            }
            return targets;
        }

        /// <summary>A reading per upload, <paramref name="period"/> apart at most (zero: as fast as the
        /// platform sends), until the platform is disposed (from any thread) or the token is cancelled;
        /// then the enumeration ends. SilentException and FrameException are thrown as they come.</summary>
        public static IEnumerable<Reading> Uploads(this Platform platform, TimeSpan period, Profile? profile = null,
                                                   CancellationToken cancellationToken = default(CancellationToken))
        {
            if (platform == null)
            {
                throw new ArgumentNullException(nameof(platform));
            }
            return UploadsIterator(platform, period, profile ?? Profile.KinetraSim(), cancellationToken);
        }

        private static IEnumerable<Reading> UploadsIterator(Platform platform, TimeSpan period, Profile profile,
                                                            CancellationToken cancellationToken)
        {
            var clock = Stopwatch.StartNew();
            var next = TimeSpan.Zero;
            while (!cancellationToken.IsCancellationRequested)
            {
                Upload upload;
                try
                {
                    upload = platform.ReadUpload();
                }
                catch (ObjectDisposedException)
                {
                    yield break;
                }
                yield return profile.Read(upload);
                if (period > TimeSpan.Zero)
                {
                    next += period;
                    var pause = next - clock.Elapsed;
                    if (pause > TimeSpan.Zero)
                    {
                        cancellationToken.WaitHandle.WaitOne(pause);
                    }
                    else
                    {
                        next = clock.Elapsed;
                    }
                }
            }
        }

#if NET8_0_OR_GREATER
        /// <summary>The uploads as an async stream, each read on a pool thread, <paramref name="period"/>
        /// apart at most, until the platform is disposed or a token (this one or the enumerator's) is
        /// cancelled.</summary>
        public static IAsyncEnumerable<Reading> UploadsAsync(this Platform platform, TimeSpan period,
                                                             Profile? profile = null,
                                                             CancellationToken cancellationToken = default(CancellationToken))
        {
            if (platform == null)
            {
                throw new ArgumentNullException(nameof(platform));
            }
            return new AsyncUploads(platform, period, profile ?? Profile.KinetraSim(), cancellationToken);
        }

        // Written out rather than as an async iterator, so that it builds with the project's C# 7.3.
        private sealed class AsyncUploads : IAsyncEnumerable<Reading>
        {
            private readonly Platform _platform;
            private readonly TimeSpan _period;
            private readonly Profile _profile;
            private readonly CancellationToken _token;

            public AsyncUploads(Platform platform, TimeSpan period, Profile profile, CancellationToken token)
            {
                _platform = platform;
                _period = period;
                _profile = profile;
                _token = token;
            }

            public IAsyncEnumerator<Reading> GetAsyncEnumerator(CancellationToken cancellationToken = default(CancellationToken))
            {
                var linked = CancellationTokenSource.CreateLinkedTokenSource(_token, cancellationToken);
                return new AsyncUploadEnumerator(
                    UploadsIterator(_platform, _period, _profile, linked.Token).GetEnumerator(), linked);
            }
        }

        private sealed class AsyncUploadEnumerator : IAsyncEnumerator<Reading>
        {
            private readonly IEnumerator<Reading> _items;
            private readonly CancellationTokenSource _cancel;

            public AsyncUploadEnumerator(IEnumerator<Reading> items, CancellationTokenSource cancel)
            {
                _items = items;
                _cancel = cancel;
            }

            public Reading Current => _items.Current;

            public ValueTask<bool> MoveNextAsync() =>
                new ValueTask<bool>(Task.Run(() => _items.MoveNext(), _cancel.Token));

            public ValueTask DisposeAsync()
            {
                _items.Dispose();
                _cancel.Dispose();
                return default(ValueTask);
            }
        }
#endif

        private static Dictionary<string, long> Targets(Profile profile, short? x, short? y, short? z)
        {
            var given = new short?[] { x, y, z };
            var targets = new Dictionary<string, long>();
            for (int i = 0; i < 3; i++)
            {
                if (!(given[i] is short target))
                {
                    continue;
                }
                if (!profile.Axes.ContainsKey(AxisNames[i]))
                {
                    throw new ArgumentException(profile.Source + ": axes." + AxisNames[i] + ": missing, and a wait on axis " +
                                                AxisNames[i] + " needs its position");
                }
                targets[AxisNames[i]] = target;
            }
            if (targets.Count == 0)
            {
                throw new ArgumentException("give at least one target: x, y or z");
            }
            return targets;
        }
    }
}
