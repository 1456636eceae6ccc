using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;
using System.IO;
using System.Text;
using System.Text.RegularExpressions;
using JsonObject = Kinetra.MiniJson.JsonObject;

namespace Kinetra
{
    /// <summary>A profile that cannot be used. The message names the file, the field and what is
    /// wrong: "my.json: arrival.timeout: must be a number above 0".</summary>
    public sealed class ProfileException : Exception
    {
        /// <summary>Makes one with its whole message.</summary>
        public ProfileException(string message) : base(message)
        {
        }
    }

    /// <summary>Where one axis's position is in an upload, its scale and unit, and its moving bit.</summary>
    public sealed class AxisRule
    {
        internal AxisRule(int offset, string type, double scale, string unit, int movingOffset, int movingBit)
        {
            Offset = offset;
            Type = type;
            Scale = scale;
            Unit = unit;
            MovingOffset = movingOffset;
            MovingBit = movingBit;
        }

        /// <summary>Payload offset of the position (0..12).</summary>
        public int Offset { get; }
        /// <summary>Its type: u8, i8, u16, i16, u32 or i32 (little-endian).</summary>
        public string Type { get; }
        /// <summary>Unit per raw count.</summary>
        public double Scale { get; }
        /// <summary>The unit's name ("" when none).</summary>
        public string Unit { get; }
        /// <summary>Payload offset of the byte holding the moving bit, or -1 when the axis has none.</summary>
        public int MovingOffset { get; }
        /// <summary>The moving bit (0..7) in that byte.</summary>
        public int MovingBit { get; }

        internal long Raw(IReadOnlyList<byte> raw) => Profile.ReadValue(raw, Offset, Type);

        internal bool Moving(IReadOnlyList<byte> raw) =>
            MovingOffset >= 0 && ((raw[MovingOffset] >> MovingBit) & 1) != 0;
    }

    /// <summary>When a move has arrived: tolerance in raw counts, times in seconds.</summary>
    public sealed class ArrivalRule
    {
        internal ArrivalRule(long tolerance, int settleUploads, double settleTime, double startWindow,
                             double timeout, double silence)
        {
            Tolerance = tolerance;
            SettleUploads = settleUploads;
            SettleTime = settleTime;
            StartWindow = startWindow;
            Timeout = timeout;
            Silence = silence;
        }

        /// <summary>How far from its target an axis may be, in raw counts.</summary>
        public long Tolerance { get; }
        /// <summary>Consecutive uploads at the target needed.</summary>
        public int SettleUploads { get; }
        /// <summary>Seconds the platform must stay at its target.</summary>
        public double SettleTime { get; }
        /// <summary>Seconds the platform has to start moving (or be at the target).</summary>
        public double StartWindow { get; }
        /// <summary>Seconds the whole wait may take.</summary>
        public double Timeout { get; }
        /// <summary>Seconds without a good upload before the wait gives up.</summary>
        public double Silence { get; }
    }

    /// <summary>A platform profile: what the 13 bytes of an upload mean and when a move has arrived.
    /// The same JSON files the kinetra tool and the Python package read
    /// (share/kinetra/profiles/kinetra-profile.schema.json describes them).</summary>
    public sealed class Profile
    {
        private static readonly string[] AxisNames = { "x", "y", "z" };
        private static readonly Regex NamePattern = new Regex("^[A-Za-z_][A-Za-z0-9_]*$");
        private readonly List<Field> _fields;

        private sealed class Field
        {
            public Field(string name, int offset, string type, double scale, string unit)
            {
                Name = name;
                Offset = offset;
                Type = type;
                Scale = scale;
                Unit = unit;
            }

            public string Name { get; }
            public int Offset { get; }
            public string Type { get; }
            public double Scale { get; }
            public string Unit { get; }
        }

        private Profile(string name, string source, Dictionary<string, AxisRule> axes, List<Field> fields,
                        ArrivalRule arrival, bool relativeTargetsAdd)
        {
            Name = name;
            Source = source;
            Axes = new ReadOnlyDictionary<string, AxisRule>(axes);
            _fields = fields;
            Arrival = arrival;
            RelativeTargetsAdd = relativeTargetsAdd;
        }

        /// <summary>The platform's name.</summary>
        public string Name { get; }
        /// <summary>Where the profile came from: a path, or "built-in kinetra-sim profile".</summary>
        public string Source { get; }
        /// <summary>The axes it describes, by name ("x", "y", "z").</summary>
        public IReadOnlyDictionary<string, AxisRule> Axes { get; }
        /// <summary>The arrival rule.</summary>
        public ArrivalRule Arrival { get; }
        /// <summary>True when the platform adds a relative move's offsets to its current targets.</summary>
        public bool RelativeTargetsAdd { get; }

        /// <summary>Reads and checks a profile file.</summary>
        /// <exception cref="ProfileException">it cannot be read or is wrong; the message says where.</exception>
        public static Profile Load(string path)
        {
            string text;
            try
            {
                text = File.ReadAllText(path, new UTF8Encoding(false, true));
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException || e is ArgumentException ||
                                      e is DecoderFallbackException || e is NotSupportedException)
            {
                throw new ProfileException(path + ": cannot be read");
            }
            return Parse(text, path);
        }

        /// <summary>The profile of kinetra-sim (share/kinetra/profiles/kinetra-sim.json, built in).</summary>
        public static Profile KinetraSim()
        {
            var stream = typeof(Profile).Assembly.GetManifestResourceStream("Kinetra.Profiles.kinetra-sim.json");
            if (stream == null)
            {
                throw new InvalidOperationException("Kinetra.Net was built without its kinetra-sim profile");
            }
            using (var reader = new StreamReader(stream, Encoding.UTF8))
            {
                return Parse(reader.ReadToEnd(), "built-in kinetra-sim profile");
            }
        }

        /// <summary>Checks a profile's JSON text; <paramref name="source"/> names it in errors.</summary>
        /// <exception cref="ProfileException">the text is not a good profile.</exception>
        public static Profile Parse(string text, string source)
        {
            var c = new Checker(source);
            object root;
            try
            {
                root = MiniJson.Parse(text ?? "");
            }
            catch (FormatException e)
            {
                throw c.Fail("", "not JSON: " + e.Message);
            }
            var o = root as JsonObject;
            if (o == null)
            {
                throw c.Fail("", "a profile is a JSON object");
            }
            c.Known(o, "", "$schema", "name", "description", "axes", "fields", "arrival", "relative_targets_add");
            c.Require(o, "", "name", "axes", "arrival");
            string name = c.Text(o, "name", "");
            if (name.Length == 0)
            {
                throw c.Fail("name", "must not be empty");
            }
            if (o.Has("description"))
            {
                c.Text(o, "description", "");
            }
            var axes = c.Object(o["axes"], "axes", AxisNames);
            if (axes.Count == 0)
            {
                throw c.Fail("axes", "must describe at least one of x, y, z");
            }
            var rules = new Dictionary<string, AxisRule>();
            foreach (string axis in AxisNames)
            {
                if (axes.Has(axis))
                {
                    rules[axis] = ParseAxis(c, axes[axis], "axes." + axis);
                }
            }
            var fields = o.Has("fields") ? ParseFields(c, o["fields"]) : new List<Field>();
            var arrival = ParseArrival(c, o["arrival"]);
            bool relativeTargetsAdd = false;
            if (o.Has("relative_targets_add"))
            {
                if (!(o["relative_targets_add"] is bool add))
                {
                    throw c.Fail("relative_targets_add", "must be true or false");
                }
                relativeTargetsAdd = add;
            }
            return new Profile(name, source, rules, fields, arrival, relativeTargetsAdd);
        }

        /// <summary>The upload's named, scaled values: each axis's position, its "x_moving" flag
        /// (1 or 0) where the profile has one, then the named fields.</summary>
        public Reading Read(Upload upload)
        {
            if (upload == null)
            {
                throw new ArgumentNullException(nameof(upload));
            }
            var values = new Dictionary<string, double>();
            var order = new List<string>();
            foreach (var axis in AxisNames)
            {
                if (!Axes.TryGetValue(axis, out var rule))
                {
                    continue;
                }
                values[axis] = rule.Raw(upload.Raw) * rule.Scale;
                order.Add(axis);
                if (rule.MovingOffset >= 0)
                {
                    values[axis + "_moving"] = rule.Moving(upload.Raw) ? 1 : 0;
                    order.Add(axis + "_moving");
                }
            }
            foreach (var f in _fields)
            {
                values[f.Name] = ReadValue(upload.Raw, f.Offset, f.Type) * f.Scale;
                order.Add(f.Name);
            }
            return new Reading(upload, values, order);
        }

        internal static long ReadValue(IReadOnlyList<byte> raw, int offset, string type)
        {
            int size = SizeOf(type);
            ulong u = 0;
            for (int i = 0; i < size; i++)
            {
                u |= (ulong)raw[offset + i] << (8 * i);
            }
            switch (type)
            {
                case "i8": return (sbyte)(byte)u;
                case "i16": return (short)(ushort)u;
                case "i32": return (int)(uint)u;
                default: return (long)u;
            }
        }

        private static int SizeOf(string type) => type.EndsWith("8", StringComparison.Ordinal) ? 1 : type.EndsWith("16", StringComparison.Ordinal) ? 2 : 4;

        private static AxisRule ParseAxis(Checker c, object? value, string path)
        {
            var v = c.Object(value, path, "position", "scale", "unit", "moving");
            c.Require(v, path, "position");
            var position = c.ValueAt(v["position"], path + ".position", out int offset, out string type);
            if (position.Has("scale") || position.Has("unit"))
            {
                throw c.Fail(path + ".position", "scale and unit belong to the axis, not its position");
            }
            int movingOffset = -1, movingBit = 0;
            if (v.Has("moving"))
            {
                var m = c.Object(v["moving"], path + ".moving", "offset", "bit");
                c.Require(m, path + ".moving", "offset", "bit");
                movingOffset = (int)c.Integer(m, "offset", path + ".moving", 0, 12);
                movingBit = (int)c.Integer(m, "bit", path + ".moving", 0, 7);
            }
            string unit = v.Has("unit") ? c.Text(v, "unit", path) : "";
            return new AxisRule(offset, type, c.Scale(v, path), unit, movingOffset, movingBit);
        }

        private static List<Field> ParseFields(Checker c, object? value)
        {
            var parsed = new List<Field>();
            var fields = value as JsonObject;
            if (fields == null)
            {
                throw c.Fail("fields", "must be an object of named values");
            }
            foreach (var item in fields)
            {
                string path = "fields." + item.Key;
                if (!NamePattern.IsMatch(item.Key))
                {
                    throw c.Fail(path, "a name is letters, digits and _, not starting with a digit");
                }
                foreach (var axis in AxisNames)
                {
                    if (item.Key == axis || item.Key == axis + "_moving")
                    {
                        throw c.Fail(path, "the name is taken by axis " + axis);
                    }
                }
                var f = c.ValueAt(item.Value, path, out int offset, out string type);
                parsed.Add(new Field(item.Key, offset, type, c.Scale(f, path),
                                     f.Has("unit") ? c.Text(f, "unit", path) : ""));
            }
            return parsed;
        }

        private static ArrivalRule ParseArrival(Checker c, object? value)
        {
            var v = c.Object(value, "arrival", "tolerance", "settle_uploads", "settle_time", "start_window",
                             "timeout", "silence");
            c.Require(v, "arrival", "tolerance", "timeout");
            long tolerance = c.Integer(v, "tolerance", "arrival", 0, 65535);
            double timeout = c.Number(v, "timeout", "arrival", true);
            var rule = new ArrivalRule(
                tolerance,
                v.Has("settle_uploads") ? (int)c.Integer(v, "settle_uploads", "arrival", 1, 1000) : 3,
                v.Has("settle_time") ? c.Number(v, "settle_time", "arrival", false) : 0,
                v.Has("start_window") ? c.Number(v, "start_window", "arrival", true) : 1,
                timeout,
                v.Has("silence") ? c.Number(v, "silence", "arrival", true) : 2);
            if (rule.StartWindow > rule.Timeout)
            {
                throw c.Fail("arrival.start_window", "must not be longer than arrival.timeout");
            }
            return rule;
        }

        private sealed class Checker
        {
            private readonly string _source;

            public Checker(string source)
            {
                _source = source;
            }

            public ProfileException Fail(string field, string what) =>
                new ProfileException(_source + ": " + (field.Length == 0 ? "" : field + ": ") + what);

            private static string Join(string path, string key) => path.Length == 0 ? key : path + "." + key;

            public void Known(JsonObject o, string path, params string[] keys)
            {
                foreach (var item in o)
                {
                    if (Array.IndexOf(keys, item.Key) < 0)
                    {
                        throw Fail(Join(path, item.Key), "unknown field");
                    }
                }
            }

            public void Require(JsonObject o, string path, params string[] keys)
            {
                foreach (var k in keys)
                {
                    if (!o.Has(k))
                    {
                        throw Fail(Join(path, k), "missing");
                    }
                }
            }

            public JsonObject Object(object? value, string path, params string[] keys)
            {
                var o = value as JsonObject;
                if (o == null)
                {
                    throw Fail(path, "must be an object");
                }
                Known(o, path, keys);
                return o;
            }

            public long Integer(JsonObject o, string key, string path, long lo, long hi)
            {
                var n = o[key] as MiniJson.Number;
                string where = Join(path, key);
                if (n == null || !n.Whole)
                {
                    throw Fail(where, "must be a whole number");
                }
                if (n.Value < lo || n.Value > hi)
                {
                    throw Fail(where, "must be between " + lo.ToString(CultureInfo.InvariantCulture) + " and " +
                                      hi.ToString(CultureInfo.InvariantCulture));
                }
                return (long)n.Value;
            }

            public double Number(JsonObject o, string key, string path, bool aboveZero)
            {
                var n = o[key] as MiniJson.Number;
                string where = Join(path, key);
                if (n == null)
                {
                    throw Fail(where, "must be a number");
                }
                if (double.IsInfinity(n.Value) || double.IsNaN(n.Value) || (aboveZero ? n.Value <= 0 : n.Value < 0))
                {
                    throw Fail(where, aboveZero ? "must be a number above 0" : "must be 0 or more");
                }
                return n.Value;
            }

            public string Text(JsonObject o, string key, string path)
            {
                var s = o[key] as string;
                if (s == null)
                {
                    throw Fail(Join(path, key), "must be a string");
                }
                return s;
            }

            public double Scale(JsonObject o, string path)
            {
                if (!o.Has("scale"))
                {
                    return 1;
                }
                var n = o["scale"] as MiniJson.Number;
                if (n == null || n.Value == 0 || double.IsInfinity(n.Value) || double.IsNaN(n.Value))
                {
                    throw Fail(Join(path, "scale"), "must be a number other than 0");
                }
                return n.Value;
            }

            public JsonObject ValueAt(object? value, string path, out int offset, out string type)
            {
                var v = value as JsonObject;
                if (v == null)
                {
                    throw Fail(path, "must be an object with offset and type");
                }
                Known(v, path, "offset", "type", "scale", "unit");
                Require(v, path, "offset", "type");
                offset = (int)Integer(v, "offset", path, 0, 12);
                type = Text(v, "type", path);
                if (Array.IndexOf(new[] { "u8", "i8", "u16", "i16", "u32", "i32" }, type) < 0)
                {
                    throw Fail(Join(path, "type"), "must be one of u8, i8, u16, i16, u32, i32 (not \"" + type + "\")");
                }
                int size = SizeOf(type);
                if (offset + size > 13)
                {
                    throw Fail(path, "reaches past the 13 payload bytes (offset " +
                                     offset.ToString(CultureInfo.InvariantCulture) + " + " +
                                     size.ToString(CultureInfo.InvariantCulture) + " bytes)");
                }
                return v;
            }
        }
    }

    /// <summary>An upload with its named, scaled values under a profile.</summary>
    public sealed class Reading
    {
        private readonly Dictionary<string, double> _values;

        internal Reading(Upload upload, Dictionary<string, double> values, List<string> order)
        {
            Upload = upload;
            _values = values;
            Names = order.AsReadOnly();
        }

        /// <summary>The upload as read.</summary>
        public Upload Upload { get; }

        /// <summary>The names of the values, in the profile's order.</summary>
        public IReadOnlyList<string> Names { get; }

        /// <summary>A named value: "x", "x_moving" (1 or 0), or a field's name.</summary>
        /// <exception cref="KeyNotFoundException">the profile has no such name.</exception>
        public double this[string name] => _values[name];

        /// <summary>True when the value named exists; <paramref name="value"/> holds it.</summary>
        public bool TryGetValue(string name, out double value) => _values.TryGetValue(name, out value);

        /// <summary>True when any axis with a moving bit says it moves.</summary>
        public bool Moving
        {
            get
            {
                foreach (var n in Names)
                {
                    if (n.EndsWith("_moving", StringComparison.Ordinal) && _values[n] != 0)
                    {
                        return true;
                    }
                }
                return false;
            }
        }

        /// <summary>"x=1500 x_moving=0 ... frame=42".</summary>
        public override string ToString()
        {
            var s = new StringBuilder();
            foreach (var n in Names)
            {
                s.Append(s.Length == 0 ? "" : " ").Append(n).Append('=')
                 .Append(_values[n].ToString("G10", CultureInfo.InvariantCulture));
            }
            return s.ToString();
        }
    }
}
