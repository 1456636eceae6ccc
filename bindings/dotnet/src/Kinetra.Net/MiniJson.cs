using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Kinetra
{
    /// <summary>A small JSON reader for profiles: objects become ordered key/value lists,
    /// arrays lists, numbers double (with a flag for whole numbers), plus string, bool, null.</summary>
    internal sealed class MiniJson
    {
        internal sealed class Number
        {
            public Number(double value, bool whole)
            {
                Value = value;
                Whole = whole;
            }

            public double Value { get; }
            public bool Whole { get; }
        }

        internal sealed class JsonObject : List<KeyValuePair<string, object>>
        {
            public bool Has(string key) => Find(key, out _);

            public bool Find(string key, out object? value)
            {
                foreach (var item in this)
                {
                    if (item.Key == key)
                    {
                        value = item.Value;
                        return true;
                    }
                }
                value = null;
                return false;
            }

            public object? this[string key] => Find(key, out var v) ? v : null;
        }

        internal static readonly object Null = new object();

        private readonly string _text;
        private int _at;

        private MiniJson(string text)
        {
            _text = text;
        }

        /// <exception cref="FormatException">not JSON; the message says where.</exception>
        public static object Parse(string text)
        {
            var reader = new MiniJson(text);
            object value = reader.Value();
            reader.Space();
            if (reader._at != text.Length)
            {
                throw reader.Error("text after the end");
            }
            return value;
        }

        private FormatException Error(string what) =>
            new FormatException(what + " at character " + (_at + 1).ToString(CultureInfo.InvariantCulture));

        private void Space()
        {
            while (_at < _text.Length && char.IsWhiteSpace(_text[_at]))
            {
                _at++;
            }
        }

        private bool Take(string word)
        {
            if (string.CompareOrdinal(_text, _at, word, 0, word.Length) == 0)
            {
                _at += word.Length;
                return true;
            }
            return false;
        }

        private object Value()
        {
            Space();
            if (_at >= _text.Length)
            {
                throw Error("unexpected end");
            }
            char c = _text[_at];
            if (c == '{')
            {
                return Object();
            }
            if (c == '[')
            {
                return Array();
            }
            if (c == '"')
            {
                return String();
            }
            if (Take("true"))
            {
                return true;
            }
            if (Take("false"))
            {
                return false;
            }
            if (Take("null"))
            {
                return Null;
            }
            return Num();
        }

        private JsonObject Object()
        {
            var o = new JsonObject();
            _at++;
            Space();
            if (Take("}"))
            {
                return o;
            }
            for (;;)
            {
                Space();
                if (_at >= _text.Length || _text[_at] != '"')
                {
                    throw Error("expected a key");
                }
                string key = String();
                Space();
                if (!Take(":"))
                {
                    throw Error("expected ':'");
                }
                object v = Value();
                o.RemoveAll(kv => kv.Key == key);
                o.Add(new KeyValuePair<string, object>(key, v));
                Space();
                if (Take("}"))
                {
                    return o;
                }
                if (!Take(","))
                {
                    throw Error("expected ',' or '}'");
                }
            }
        }

        private List<object> Array()
        {
            var a = new List<object>();
            _at++;
            Space();
            if (Take("]"))
            {
                return a;
            }
            for (;;)
            {
                a.Add(Value());
                Space();
                if (Take("]"))
                {
                    return a;
                }
                if (!Take(","))
                {
                    throw Error("expected ',' or ']'");
                }
            }
        }

        private string String()
        {
            var s = new StringBuilder();
            _at++;
            while (_at < _text.Length)
            {
                char c = _text[_at++];
                if (c == '"')
                {
                    return s.ToString();
                }
                if (c != '\\')
                {
                    s.Append(c);
                    continue;
                }
                if (_at >= _text.Length)
                {
                    break;
                }
                char e = _text[_at++];
                switch (e)
                {
                    case 'n': s.Append('\n'); break;
                    case 't': s.Append('\t'); break;
                    case 'r': s.Append('\r'); break;
                    case 'b': s.Append('\b'); break;
                    case 'f': s.Append('\f'); break;
                    case 'u':
                        if (_at + 4 > _text.Length)
                        {
                            throw Error("bad \\u escape");
                        }
                        s.Append((char)int.Parse(_text.Substring(_at, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture));
                        _at += 4;
                        break;
                    default: s.Append(e); break;
                }
            }
            throw Error("unterminated string");
        }

        private Number Num()
        {
            int start = _at;
            while (_at < _text.Length && "+-0123456789.eE".IndexOf(_text[_at]) >= 0)
            {
                _at++;
            }
            string t = _text.Substring(start, _at - start);
            if (t.Length == 0 || !double.TryParse(t, NumberStyles.Float, CultureInfo.InvariantCulture, out double d))
            {
                _at = start;
                throw Error("unexpected character");
            }
            return new Number(d, t.IndexOfAny(new[] { '.', 'e', 'E' }) < 0);
        }
    }
}
