// SPDX-License-Identifier: MIT
#include "engine/formula.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "engine/formula_rows.hpp"

namespace ravek {

namespace formula_detail {

// Turns the text of a prediction formula into a tree of nodes and uses it to predict picture
// samples from ones already coded. Parser builds the tree and throws a FormulaError with the
// position when it cannot. For residuals, Compiler turns the tree into one RowProgram per channel,
// which FormulaRowRunner runs row by row from the top over a ring of recent rows. For decoding,
// FormulaDecode walks the same tree with Evaluate at each sample and adds the residual. Both paths
// must predict the same value everywhere, so a change to the arithmetic, or to which samples read
// as zero, belongs in both.
enum class Kind : std::uint8_t {
  Const,
  Sample,
  Channel,
  Neg,
  Not,
  Abs,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Lt,
  Le,
  Gt,
  Ge,
  Eq,
  Ne,
  And,
  Or,
  Min,
  Max,
  Median,
  Clamp,
  Cond,
};

struct Node {
  Kind kind = Kind::Const;
  std::int64_t value = 0;  // Const
  int dx = 0, dy = 0;      // Sample
  int k = -1;              // Sample: the channel, or -1 for the sample's own
  // Indices into Program::nodes, in argument order. Operands are added before their operator, so
  // each index is smaller than the node's own.
  std::vector<int> kids;
};

// The parsed formula: its tree, root last.
struct Program {
  std::vector<Node> nodes;
  int root = 0;
  // The largest -dy of the samples read. The row runner sizes its ring from it, so a sample term
  // that failed to raise it would read an overwritten row.
  int rowsAbove = 0;
  // Set when a term names a channel explicitly, even if that turns out to be the channel being
  // coded.
  bool readsOtherChannels = false;
};

}  // namespace formula_detail

namespace {

using formula_detail::Kind;
using formula_detail::Lane;
using formula_detail::Node;
using formula_detail::Program;
using formula_detail::RowOp;
using i64 = std::int64_t;
using u64 = std::uint64_t;

constexpr std::size_t kMaxText = 4096;
// Bounds the parser's recursion. It does not bound the tree's depth: W+W+W+... nests one node
// deeper per '+' without using any of it, so the recursion of Evaluate and Compile is limited by
// kMaxNodes instead.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 512;
// Also the zero padding on either side of each row in the ring. The error text in SampleTerm
// spells out 8 and -8, so it has to change along with this.
constexpr int kReach = 8;
constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();

// ---- The language's arithmetic on single values (the decoder's, and constant folding's) ----

i64 Add(i64 a, i64 b) { return i64(u64(a) + u64(b)); }
// These three go through u64 so that overflow wraps modulo 2^64 rather than being undefined: kMax
// plus 1 gives kMin.
i64 Sub(i64 a, i64 b) { return i64(u64(a) - u64(b)); }
i64 Mul(i64 a, i64 b) { return i64(u64(a) * u64(b)); }
// Rounds toward minus infinity, where C++ rounds toward zero: for -7 / 2, q starts at -3, the
// remainder is nonzero and the signs differ, so the result is -4. Compiler relies on this when it
// replaces a division by a power of two with a shift.
i64 Div(i64 a, i64 b) {
  if (b == 0) return 0;
  // kMin / -1 does not fit in an i64 and is undefined in C++; the wrapping subtraction gives kMin
  // instead.
  if (b == -1) return Sub(0, a);
  i64 q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}
// The remainder that goes with the floored Div, taking the divisor's sign: -7 mod 2 starts as -1
// and becomes 1, and -4 * 2 + 1 is -7 again. A divisor of -1 is answered early because kMin % -1
// is undefined.
i64 Mod(i64 a, i64 b) {
  if (b == 0 || b == -1) return 0;
  i64 r = a % b;
  if (r != 0 && (r < 0) != (b < 0)) r += b;
  return r;
}
// For 5, 1, 3: the smaller of the first two is 1, the larger is 5, min(5, 3) is 3, and max(1, 3)
// gives 3.
i64 MedianOf(i64 a, i64 b, i64 c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The operator `kind` on the values of its operands.
i64 Apply(Kind kind, std::span<const i64> v) {
  switch (kind) {
    case Kind::Neg:
      return Sub(0, v[0]);
    case Kind::Not:
      return v[0] == 0;
    case Kind::Abs:
      return v[0] < 0 ? Sub(0, v[0]) : v[0];
    case Kind::Add:
      return Add(v[0], v[1]);
    case Kind::Sub:
      return Sub(v[0], v[1]);
    case Kind::Mul:
      return Mul(v[0], v[1]);
    case Kind::Div:
      return Div(v[0], v[1]);
    case Kind::Mod:
      return Mod(v[0], v[1]);
    case Kind::Lt:
      return v[0] < v[1];
    case Kind::Le:
      return v[0] <= v[1];
    case Kind::Gt:
      return v[0] > v[1];
    case Kind::Ge:
      return v[0] >= v[1];
    case Kind::Eq:
      return v[0] == v[1];
    case Kind::Ne:
      return v[0] != v[1];
    case Kind::And:
      return v[0] != 0 && v[1] != 0;
    case Kind::Or:
      return v[0] != 0 || v[1] != 0;
    case Kind::Min:
      return *std::min_element(v.begin(), v.end());
    case Kind::Max:
      return *std::max_element(v.begin(), v.end());
    case Kind::Median:
      return MedianOf(v[0], v[1], v[2]);
    case Kind::Clamp:
      // The upper bound is applied last and wins when the bounds are crossed: clamp(5, 10, 3) goes
      // to 10 and then to 3. Compile keeps the same order.
      return std::min(std::max(v[0], v[1]), v[2]);
    case Kind::Cond:
      return v[0] != 0 ? v[1] : v[2];
    case Kind::Const:
    case Kind::Sample:
    case Kind::Channel:
      break;
  }
  return 0;
}

// ---- The parser ----

struct NamedTerm {
  std::string_view name;
  int dx, dy;
};
// Each of these lies in a row above or to the left in the same row, so it is already coded, and
// Primary adds it without the check that SampleTerm makes. A new entry has to keep to that and
// stay within kReach.
constexpr NamedTerm kNamedTerms[] = {{"W", -1, 0},  {"N", 0, -1},  {"NW", -1, -1}, {"NE", 1, -1},
                                     {"WW", -2, 0}, {"NN", 0, -2}, {"NNE", 1, -2}};

// The `arguments` text completes the error message, as in "min takes 2 or more arguments", and has
// to agree with `least` and `most`.
struct Function {
  std::string_view name;
  Kind kind;
  int least, most;  // arguments; most -1: any number from least
  std::string_view arguments;
};
constexpr Function kFunctions[] = {{"abs", Kind::Abs, 1, 1, "1 argument"},
                                   {"min", Kind::Min, 2, -1, "2 or more arguments"},
                                   {"max", Kind::Max, 2, -1, "2 or more arguments"},
                                   {"median", Kind::Median, 3, 3, "3 arguments"},
                                   {"clamp", Kind::Clamp, 3, 3, "3 arguments"}};

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 'c' for a printable ASCII character, else its byte in hexadecimal.
std::string CharName(char c) {
  // Through unsigned char, because a plain char may be signed and a byte such as 0xC3 would then
  // be negative and index kHex out of range.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

class Parser {
 public:
  Parser(std::string_view text, Program& program) : text_(text), program_(program) {}

  // Parses one whole expression and then insists that nothing but blanks is left. The leftover
  // text picks the message: a lone '=' gets a hint about '==', while "W N" ends in "expected an
  // operator".
  void Run() {
    if (text_.size() > kMaxText)
      throw FormulaError(kMaxText,
                         "the formula is longer than " + std::to_string(kMaxText) + " bytes");
    program_.root = Conditional();
    Skip();
    if (pos_ < text_.size()) {
      // Operator tries the two-character operators first, so "=", "&" or "|" coming back here
      // means the character stands alone.
      const std::string op = Operator();
      if (op == ")") Fail("unmatched ')'");
      if (op == "=") Fail("'=' is not an operator ('==' compares)");
      if (op == "&") Fail("'&' is not an operator ('&&' is)");
      if (op == "|") Fail("'|' is not an operator ('||' is)");
      if (op.empty() && !IsNameStart(text_[pos_]) && !IsDigit(text_[pos_]))
        Fail("unexpected character " + CharName(text_[pos_]));
      Fail("expected an operator");
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) { throw FormulaError(pos_, reason); }
  [[noreturn]] void FailAt(std::size_t at, const std::string& reason) {
    throw FormulaError(at, reason);
  }

  void Skip() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // The operator or punctuation at the position (after blanks), or "".
  std::string Operator() {
    Skip();
    if (pos_ >= text_.size()) return "";
    static constexpr std::string_view kTwo[] = {"<=", ">=", "==", "!=", "&&", "||"};
    // Longest match first; otherwise "<=" would be read as "<" followed by a stray "=".
    for (std::string_view two : kTwo) {
      if (text_.substr(pos_, 2) == two) return std::string(two);
    }
    const char c = text_[pos_];
    if (std::string_view("+-*/%()<>!?:,=&|").find(c) != std::string_view::npos)
      return std::string(1, c);
    return "";
  }
  bool Accept(std::string_view op) {
    // Compares whole tokens, so Accept("<") refuses "<=". On refusal only blanks have been passed.
    if (Operator() != op) return false;
    pos_ += op.size();
    return true;
  }
  void Expect(std::string_view op) {
    if (!Accept(op)) Fail("expected '" + std::string(op) + "'");
  }

  // Returns the node's index, which parents store in kids. Indices stay valid while the vector
  // grows, where pointers to nodes would not.
  int Add(Node node) {
    if (program_.nodes.size() >= kMaxNodes)
      Fail("more than " + std::to_string(kMaxNodes) + " terms and operators");
    program_.nodes.push_back(std::move(node));
    return static_cast<int>(program_.nodes.size()) - 1;
  }
  int Make(Kind kind, std::vector<int> kids) {
    Node n;
    n.kind = kind;
    n.kids = std::move(kids);
    return Add(std::move(n));
  }

  // Nesting: parentheses, arguments, branches and unary operators.
  struct Deeper {
    Deeper(Parser& p, std::size_t at) : parser(p) {
      // When this throws, the destructor does not run and depth_ stays raised. That does no harm,
      // since the exception ends the whole parse.
      if (++parser.depth_ > kMaxDepth)
        parser.FailAt(at, "nested deeper than " + std::to_string(kMaxDepth));
    }
    ~Deeper() { --parser.depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    Parser& parser;
  };

  // Both branches are full conditionals, so a ? b : c ? d : e groups as a ? b : (c ? d : e).
  // `deeper` lives until the end of the second branch, so each link of such a chain costs one
  // level of nesting.
  int Conditional() {
    const int condition = Or();
    Skip();
    const std::size_t at = pos_;
    if (!Accept("?")) return condition;
    const Deeper deeper(*this, at);
    const int yes = Conditional();
    Expect(":");
    const int no = Conditional();
    return Make(Kind::Cond, {condition, yes, no});
  }

  // The binary operators of one precedence level, left to right.
  template <class Next>
  int Binary(Next next, std::initializer_list<std::pair<std::string_view, Kind>> ops) {
    int left = (this->*next)();
    for (;;) {
      const std::string op = Operator();
      const auto it =
          std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o.first == op; });
      if (it == ops.end()) return left;
      pos_ += op.size();
      const int right = (this->*next)();
      left = Make(it->second, {left, right});
    }
  }
  // From here down to Unary each level calls the next tighter one, so 1 + 2 * 3 multiplies first.
  // Comparisons chain from the left on their 0 or 1 results: 3 > 2 > 1 is (3 > 2) > 1, which is 1
  // > 1, or 0.
  int Or() { return Binary(&Parser::AndLevel, {{"||", Kind::Or}}); }
  int AndLevel() { return Binary(&Parser::Equality, {{"&&", Kind::And}}); }
  int Equality() { return Binary(&Parser::Relational, {{"==", Kind::Eq}, {"!=", Kind::Ne}}); }
  int Relational() {
    return Binary(&Parser::Additive,
                  {{"<", Kind::Lt}, {"<=", Kind::Le}, {">", Kind::Gt}, {">=", Kind::Ge}});
  }
  int Additive() { return Binary(&Parser::Multiplicative, {{"+", Kind::Add}, {"-", Kind::Sub}}); }
  int Multiplicative() {
    return Binary(&Parser::Unary, {{"*", Kind::Mul}, {"/", Kind::Div}, {"%", Kind::Mod}});
  }

  int Unary() {
    const std::string op = Operator();
    // Operator returns "!=" as one token, so a '!' directly followed by '=' is not taken for a
    // negation here.
    if (op == "-" || op == "!") {
      // Each sign recurses once, so a long run such as ----W has to count toward the depth limit
      // too.
      const Deeper deeper(*this, pos_);
      pos_ += 1;
      const int operand = Unary();
      return Make(op == "-" ? Kind::Neg : Kind::Not, {operand});
    }
    return Primary();
  }

  // Reads digits only; a minus sign becomes a Neg node in Unary. Literals therefore reach up to
  // kMax, and kMin has to be written as an expression. Callers make sure that a digit is at the
  // position.
  i64 Number() {
    const std::size_t start = pos_;
    u64 value = 0;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      const u64 digit = u64(text_[pos_] - '0');
      // Tested before multiplying, so the value cannot pass kMax. With 922337203685477580 read so
      // far, a 7 gives a limit of the same number and is accepted, while an 8 lowers the limit by
      // one and is refused.
      if (value > (u64(kMax) - digit) / 10) FailAt(start, "the number is too large");
      value = value * 10 + digit;
      ++pos_;
    }
    return i64(value);
  }

  // An argument of S: an integer constant, perhaps negative.
  std::pair<int, std::size_t> Offset() {
    Skip();
    const std::size_t at = pos_;
    const bool negative = Accept("-");
    Skip();
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) FailAt(at, "S takes integer constants");
    const i64 value = Number();
    // Clipping makes the cast to int fit and still leaves the value far outside what SampleTerm
    // accepts, so a huge offset is reported as out of reach.
    const i64 clipped = std::min<i64>(value, 1000);
    return {static_cast<int>(negative ? -clipped : clipped), at};
  }

  int SampleTerm(std::size_t at) {
    Expect("(");
    std::vector<std::pair<int, std::size_t>> args{Offset()};
    while (Accept(",")) args.push_back(Offset());
    if (args.size() < 2 || args.size() > 3) FailAt(at, "S takes 2 or 3 arguments");
    Expect(")");
    Node n;
    n.kind = Kind::Sample;
    n.dx = args[0].first;
    n.dy = args[1].first;
    // dy may not be positive, since rows below are not coded yet, and neither offset may pass
    // kReach, beyond which the rows have no padding.
    if (std::abs(n.dx) > kReach || n.dy > 0 || n.dy < -kReach)
      FailAt(at, "offset outside the reach: dx from -8 to 8, dy from -8 to 0");
    if (args.size() == 3) {
      n.k = args[2].first;
      // Checked without knowing the picture. In a picture of one channel, S(-1,0,2) parses and
      // reads as 0.
      if (n.k < 0 || n.k > 2) FailAt(args[2].second, "the channel is 0, 1 or 2");
      program_.readsOtherChannels = true;
    }
    // In the current row only samples to the left are known, plus the same position in a named
    // channel. S(0,0,0) passes: channel 1 reads the channel 0 value just coded, while channel 0
    // itself gets 0. S(1,0,0) is refused, being still ahead.
    if (n.dy == 0 && (n.dx > 0 || (n.dx == 0 && n.k < 0)))
      FailAt(at, "reads a sample not yet coded");
    program_.rowsAbove = std::max(program_.rowsAbove, -n.dy);
    return Add(std::move(n));
  }

  int Primary() {
    Skip();
    const std::size_t at = pos_;
    if (pos_ >= text_.size()) Fail("expected a term");
    const char c = text_[pos_];
    if (IsDigit(c)) {
      Node n;
      n.kind = Kind::Const;
      n.value = Number();
      return Add(std::move(n));
    }
    // Parentheses add no node; they only shape the tree, and the inner expression's index is
    // returned as it is.
    if (c == '(') {
      const Deeper deeper(*this, pos_);
      ++pos_;
      const int inner = Conditional();
      Expect(")");
      return inner;
    }
    if (!IsNameStart(c)) {
      // Separates a character the language does not have from an operator in a place where a term
      // should be, as in "W + * N".
      if (Operator().empty()) Fail("unexpected character " + CharName(c));
      Fail("expected a term");
    }
    while (pos_ < text_.size() && (IsNameStart(text_[pos_]) || IsDigit(text_[pos_]))) ++pos_;
    // The name is the longest run of letters, digits and underscores, so "NNE" is not read as "NN"
    // and "W2" is an unknown name rather than W followed by 2.
    const std::string_view name = text_.substr(at, pos_ - at);
    for (const NamedTerm& t : kNamedTerms) {
      if (t.name != name) continue;
      Node n;
      n.kind = Kind::Sample;
      n.dx = t.dx;
      n.dy = t.dy;
      program_.rowsAbove = std::max(program_.rowsAbove, -n.dy);
      return Add(std::move(n));
    }
    if (name == "ch") {
      Node n;
      n.kind = Kind::Channel;
      return Add(std::move(n));
    }
    if (name == "S") {
      const Deeper deeper(*this, at);
      return SampleTerm(at);
    }
    for (const Function& f : kFunctions) {
      if (f.name != name) continue;
      if (Operator() != "(") Fail("expected '(' after " + std::string(name));
      ++pos_;
      const Deeper deeper(*this, at);
      std::vector<int> args;
      // Lets "min()" through with no arguments, so that the error states how many min takes rather
      // than "expected a term".
      if (Operator() != ")") {
        args.push_back(Conditional());
        while (Accept(",")) args.push_back(Conditional());
      }
      Expect(")");
      const auto count = static_cast<int>(args.size());
      if (count < f.least || (f.most >= 0 && count > f.most))
        FailAt(at, std::string(name) + " takes " + std::string(f.arguments));
      return Make(f.kind, std::move(args));
    }
    FailAt(at, "unknown name '" + std::string(name) + "'");
  }

  std::string_view text_;
  Program& program_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- The tree evaluated sample by sample (the decoder) ----

struct Picture {
  const std::uint16_t* samples;  // interleaved
  i64 width, height;
  int channels;
};

// Computes one node at position (x, y) in channel ch, recursing into its operands. It reads
// pic.samples while FormulaDecode is still filling them, so it may touch only positions already
// written.
i64 Evaluate(const Program& p, int index, const Picture& pic, i64 x, i64 y, int ch) {
  const Node& n = p.nodes[static_cast<std::size_t>(index)];
  switch (n.kind) {
    case Kind::Const:
      return n.value;
    case Kind::Channel:
      return ch;
    case Kind::Sample: {
      const int k = n.k < 0 ? ch : n.k;
      if (k >= pic.channels) return 0;
      // At the position itself only channels below ch are decoded. The others read as 0, and
      // Compile applies the same rule.
      if (n.dx == 0 && n.dy == 0 && k >= ch) return 0;
      const i64 sx = x + n.dx, sy = y + n.dy;
      // Samples left of, right of or above the picture are 0. No test for the bottom is needed,
      // because dy is never positive.
      if (sx < 0 || sx >= pic.width || sy < 0) return 0;
      return pic.samples[static_cast<std::size_t>((sy * pic.width + sx) * pic.channels + k)];
    }
    case Kind::Cond:  // only the branch taken: no term has an effect
      return Evaluate(p, n.kids[0], pic, x, y, ch) != 0 ? Evaluate(p, n.kids[1], pic, x, y, ch)
                                                        : Evaluate(p, n.kids[2], pic, x, y, ch);
    // These may have any number of operands, so they are reduced one at a time instead of going
    // through the three-element array below.
    case Kind::Min:
    case Kind::Max: {
      i64 r = Evaluate(p, n.kids[0], pic, x, y, ch);
      for (std::size_t i = 1; i < n.kids.size(); ++i) {
        const i64 v = Evaluate(p, n.kids[i], pic, x, y, ch);
        r = n.kind == Kind::Min ? std::min(r, v) : std::max(r, v);
      }
      return r;
    }
    default:
      break;
  }
  i64 values[3] = {};
  const std::size_t count = std::min<std::size_t>(n.kids.size(), 3);
  for (std::size_t i = 0; i < count; ++i) values[i] = Evaluate(p, n.kids[i], pic, x, y, ch);
  return Apply(n.kind, std::span<const i64>(values, count));
}

// ---- The compiler: the tree into whole-row steps over lanes ----

// The values a result can take, exactly or more widely.
struct Interval {
  i64 lo = kMin, hi = kMax;
};
constexpr Interval kAll{};

// The narrowest signed lane that holds the whole interval: [0, 32767] fits I16, while [0, 32768]
// needs I32.
Lane LaneOf(Interval v) {
  if (v.lo >= std::numeric_limits<std::int16_t>::min() &&
      v.hi <= std::numeric_limits<std::int16_t>::max())
    return Lane::I16;
  if (v.lo >= std::numeric_limits<std::int32_t>::min() &&
      v.hi <= std::numeric_limits<std::int32_t>::max())
    return Lane::I32;
  return Lane::I64;
}
std::size_t LaneBytes(Lane lane) { return lane == Lane::I16 ? 2 : lane == Lane::I32 ? 4 : 8; }

Interval Hull(Interval a, Interval b) { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }

// If an end overflows, some results wrap and could land anywhere, so nothing narrower than the
// full range would hold. The other interval functions fall back to kAll for the same reason.
Interval AddOf(Interval a, Interval b) {
  Interval r;
  if (__builtin_add_overflow(a.lo, b.lo, &r.lo) || __builtin_add_overflow(a.hi, b.hi, &r.hi))
    return kAll;
  return r;
}
Interval NegOf(Interval a) { return a.lo == kMin ? kAll : Interval{-a.hi, -a.lo}; }
// The smallest difference takes b's largest value and the other way round: [0, 255] - [0, 255] is
// [-255, 255].
Interval SubOf(Interval a, Interval b) {
  Interval r;
  if (__builtin_sub_overflow(a.lo, b.hi, &r.lo) || __builtin_sub_overflow(a.hi, b.lo, &r.hi))
    return kAll;
  return r;
}
// A product is extreme at a pair of ends, but which pair depends on the signs, so all four are
// tried: [-2, 3] * [-5, 4] gives 10, -8, -15 and 12, hence [-15, 12].
Interval MulOf(Interval a, Interval b) {
  i64 p[4];
  if (__builtin_mul_overflow(a.lo, b.lo, &p[0]) || __builtin_mul_overflow(a.lo, b.hi, &p[1]) ||
      __builtin_mul_overflow(a.hi, b.lo, &p[2]) || __builtin_mul_overflow(a.hi, b.hi, &p[3]))
    return kAll;
  return {*std::min_element(p, p + 4), *std::max_element(p, p + 4)};
}
Interval AbsOf(Interval a) {
  if (a.lo == kMin) return kAll;
  if (a.lo >= 0) return a;
  if (a.hi <= 0) return {-a.hi, -a.lo};
  // The interval spans zero here, so 0 is the least absolute value and the farther end gives the
  // greatest: [-3, 5] becomes [0, 5].
  return {0, std::max(-a.lo, a.hi)};
}
Interval DivOf(Interval a, Interval b) {
  // Floored division by a fixed positive number keeps order, so the ends map to the ends: [-7, 7]
  // / 2 is [-4, 3].
  if (b.lo == b.hi && b.lo > 0) return {Div(a.lo, b.lo), Div(a.hi, b.lo)};
  // |floor(a / b)| <= |a| for b != 0, and x / 0 = 0.
  if (a.lo == kMin) return kAll;
  // The largest magnitude in a. The divisor's sign is not known here, so the result may lie on
  // either side: [0, 255] gives [-255, 255].
  const i64 m = std::max(-a.lo, a.hi < 0 ? -a.hi : a.hi);
  return {std::min<i64>(-m, 0), std::max<i64>(m, 0)};
}
Interval ModOf(Interval b) {
  // The remainder lies strictly between 0 and the divisor, or is 0.
  return {std::min<i64>(0, b.lo == kMin ? kMin + 1 : b.lo + 1), std::max<i64>(0, b.hi - 1)};
}
// The median does not fall when one of its arguments rises, so the medians of the low ends and of
// the high ends bound it.
Interval MedianOf(Interval a, Interval b, Interval c) {
  return {MedianOf(a.lo, b.lo, c.lo), MedianOf(a.hi, b.hi, c.hi)};
}

// Where a step's operand or result lives.
struct Slot {
  bool sample = false;  // a row of samples: channel k, dx, dy
  int k = 0, dx = 0, dy = 0;
  Lane lane = Lane::I64;
  std::optional<i64> constant;  // a register filled once with this value
  std::size_t offset = 0;       // a register: its place in the block's registers, in bytes
};

struct RowStep {
  // The slots of the result and the operands, -1 where there is none. Addresses differ from block
  // to block and from row to row, so State::Run fills the call's pointers in just before each
  // step.
  formula_detail::StepCall call;  // without pointers
  int d = -1, a = -1, b = -1, c = -1;
};

// One channel's program.
struct RowProgram {
  std::vector<Slot> slots;
  std::vector<RowStep> steps;
  int result = -1;
  std::size_t registerBytes = 0;
};

// Each register has room for this many lanes whatever their width, so register offsets are
// multiples of 4096 bytes and suit all three lane types.
constexpr int kBlock = 2048;  // lanes a step runs over at a time

// A compiled value: a constant, or a slot with its interval.
struct Value {
  std::optional<i64> constant;
  int slot = -1;
  Interval range;
};

// Builds the program of a single channel. With the channel fixed, `ch` is a constant and tests on
// it fold away. Equal samples, constants and steps are found in three maps and share one slot, so
// a repeated subexpression is computed once per block.
class Compiler {
 public:
  // Samples of 15 bits reach 32767 and still fit I16; 16-bit ones reach 65535 and need I32.
  // FormulaRowRunner makes the same choice for the ring, and the two have to agree.
  Compiler(const Program& p, int bits, int channels, int ch)
      : p_(p),
        bits_(bits),
        channels_(channels),
        ch_(ch),
        sampleLane_(bits <= 15 ? Lane::I16 : Lane::I32) {}

  RowProgram Run() {
    // The result's interval can be narrower than the lane it was computed in: a comparison of I32
    // operands yields 0 or 1 in an I32 register and is converted to I16 here.
    Value v = Compile(p_.root);
    out_.result = SlotIn(v, LaneOf(v.range));
    // Moves the program out, so a Compiler is good for one Run.
    return std::move(out_);
  }

 private:
  static Value Constant(i64 c) { return {c, -1, {c, c}}; }

  int NewRegister(Lane lane, std::optional<i64> constant) {
    Slot s;
    s.lane = lane;
    s.constant = constant;
    s.offset = out_.registerBytes;
    // Registers are never reused for another result, which is what lets Emit hand out an earlier
    // step's register at any later point.
    out_.registerBytes += LaneBytes(lane) * kBlock;
    out_.slots.push_back(s);
    return static_cast<int>(out_.slots.size()) - 1;
  }

  // The value as a slot of that lane: a constant's register, or a conversion.
  int SlotIn(const Value& v, Lane lane) {
    if (v.constant) {
      const auto key = std::make_pair(*v.constant, lane);
      if (const auto it = constants_.find(key); it != constants_.end()) return it->second;
      return constants_[key] = NewRegister(lane, v.constant);
    }
    if (out_.slots[static_cast<std::size_t>(v.slot)].lane == lane) return v.slot;
    formula_detail::StepCall call;
    // Narrowing loses nothing as long as the value's range fits the requested lane. Op and Run
    // both choose a lane that holds it.
    call.op = RowOp::Convert;
    call.lane = lane;
    call.from = out_.slots[static_cast<std::size_t>(v.slot)].lane;
    return Emit(call, v.slot, -1, -1);
  }

  int Emit(const formula_detail::StepCall& call, int a, int b, int c) {
    // Steps with the same operation, lanes, immediate and operand slots give the same result, so
    // the earlier register is returned. Operand order counts: W + N and N + W remain two steps.
    const auto key = std::make_tuple(call.op, call.lane, call.from, call.imm, a, b, c);
    if (const auto it = steps_.find(key); it != steps_.end()) return it->second;
    RowStep s;
    s.call = call;
    s.d = NewRegister(call.lane, std::nullopt);
    s.a = a;
    s.b = b;
    s.c = c;
    out_.steps.push_back(s);
    return steps_[key] = s.d;
  }

  // The step `op` on operands `args`, its result in `range`: every operand brought to the
  // narrowest lane that holds them all and the result.
  Value Op(RowOp op, std::vector<Value> args, Interval range, i64 imm = 0) {
    Interval all = range;
    // The operands count as well as the result. With 8-bit samples W + N lies in [0, 510] and
    // stays in I16, but W * N reaches 65025, so both samples are first converted to I32.
    for (const Value& a : args) all = Hull(all, a.range);
    formula_detail::StepCall call;
    call.op = op;
    call.lane = LaneOf(all);
    call.imm = imm;
    int slots[3] = {-1, -1, -1};
    for (std::size_t i = 0; i < args.size(); ++i) slots[i] = SlotIn(args[i], call.lane);
    return {std::nullopt, Emit(call, slots[0], slots[1], slots[2]), range};
  }

  Value Binary(Kind kind, const Value& a, const Value& b) {
    if (a.constant && b.constant) {
      const i64 values[2] = {*a.constant, *b.constant};
      return Constant(Apply(kind, values));
    }
    switch (kind) {
      case Kind::Add:
        return Op(RowOp::Add, {a, b}, AddOf(a.range, b.range));
      case Kind::Sub:
        return Op(RowOp::Sub, {a, b}, SubOf(a.range, b.range));
      case Kind::Mul:
        if (b.constant == 0 || a.constant == 0) return Constant(0);
        return Op(RowOp::Mul, {a, b}, MulOf(a.range, b.range));
      case Kind::Div:
        if (b.constant) {
          const i64 d = *b.constant;
          if (d == 0) return Constant(0);
          if (d == 1) return a;
          // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4.
          // For these, an arithmetic right shift equals the floored division: -7 >> 1 is -4, just
          // as Div(-7, 2).
          if (d > 0 && (d & (d - 1)) == 0) {
            const int shift = __builtin_ctzll(u64(d));
            return Op(RowOp::Shr, {a}, {a.range.lo >> shift, a.range.hi >> shift}, shift);
          }
        }
        return Op(RowOp::Div, {a, b}, DivOf(a.range, b.range));
      case Kind::Mod:
        if (b.constant) {
          const i64 d = *b.constant;
          if (d == 0 || d == 1 || d == -1) return Constant(0);
          // Masking equals the floored remainder for a power of two, negative values included: -3
          // & 3 is 1, and so is Mod(-3, 4).
          if (d > 0 && (d & (d - 1)) == 0) return Op(RowOp::AndMask, {a}, {0, d - 1}, d - 1);
        }
        return Op(RowOp::Mod, {a, b}, ModOf(b.range));
      case Kind::Lt:
        return Op(RowOp::Lt, {a, b}, {0, 1});
      case Kind::Le:
        return Op(RowOp::Le, {a, b}, {0, 1});
      case Kind::Gt:
        // a > b is computed as b < a, and a >= b below as b <= a, so the row steps need no
        // operations of their own for these.
        return Op(RowOp::Lt, {b, a}, {0, 1});
      case Kind::Ge:
        return Op(RowOp::Le, {b, a}, {0, 1});
      case Kind::Eq:
        return Op(RowOp::Eq, {a, b}, {0, 1});
      case Kind::Ne:
        return Op(RowOp::Ne, {a, b}, {0, 1});
      case Kind::And:
        if (a.constant == 0 || b.constant == 0) return Constant(0);
        return Op(RowOp::And, {a, b}, {0, 1});
      case Kind::Or:
        return Op(RowOp::Or, {a, b}, {0, 1});
      case Kind::Min:
        return Op(RowOp::Min, {a, b},
                  {std::min(a.range.lo, b.range.lo), std::min(a.range.hi, b.range.hi)});
      case Kind::Max:
        return Op(RowOp::Max, {a, b},
                  {std::max(a.range.lo, b.range.lo), std::max(a.range.hi, b.range.hi)});
      default:
        break;
    }
    return Constant(0);
  }

  // Compiles operands before their operator, so a step comes after the steps whose results it
  // reads.
  Value Compile(int index) {
    const Node& n = p_.nodes[static_cast<std::size_t>(index)];
    switch (n.kind) {
      case Kind::Const:
        return Constant(n.value);
      case Kind::Channel:
        return Constant(ch_);
      case Kind::Sample: {
        const int k = n.k < 0 ? ch_ : n.k;
        // The same cases in which Evaluate returns 0 whatever the position. Zeros beyond the
        // picture's edges depend on the position and come from the ring's padding instead.
        if (k >= channels_ || (n.dx == 0 && n.dy == 0 && k >= ch_)) return Constant(0);
        const auto key = std::make_tuple(k, n.dx, n.dy);
        int slot;
        if (const auto it = samples_.find(key); it != samples_.end()) {
          slot = it->second;
        } else {
          Slot s;
          s.sample = true;
          s.k = k;
          s.dx = n.dx;
          s.dy = n.dy;
          s.lane = sampleLane_;
          out_.slots.push_back(s);
          slot = samples_[key] = static_cast<int>(out_.slots.size()) - 1;
        }
        // Every lane choice builds on this interval, so samples in the ring must not exceed 2^bits
        // - 1.
        return {std::nullopt, slot, {0, (i64{1} << bits_) - 1}};
      }
      default:
        break;
    }
    std::vector<Value> v;
    for (int kid : n.kids) v.push_back(Compile(kid));
    const bool constant =
        std::all_of(v.begin(), v.end(), [](const Value& x) { return x.constant.has_value(); });
    if (constant) {
      std::vector<i64> values;
      for (const Value& x : v) values.push_back(*x.constant);
      return Constant(Apply(n.kind, values));
    }
    switch (n.kind) {
      case Kind::Neg:
        return Op(RowOp::Neg, {v[0]}, NegOf(v[0].range));
      case Kind::Not:
        return Op(RowOp::Not, {v[0]}, {0, 1});
      case Kind::Abs:
        return Op(RowOp::Abs, {v[0]}, AbsOf(v[0].range));
      case Kind::Min:
      case Kind::Max: {
        Value r = v[0];
        // Reduced in pairs from the left: min(a, b, c) becomes min(min(a, b), c), and constants
        // that come first fold together.
        for (std::size_t i = 1; i < v.size(); ++i) r = Binary(n.kind, r, v[i]);
        return r;
      }
      case Kind::Median:
        return Op(RowOp::Median, {v[0], v[1], v[2]}, MedianOf(v[0].range, v[1].range, v[2].range));
      case Kind::Clamp:
        return Binary(Kind::Min, Binary(Kind::Max, v[0], v[1]), v[2]);
      case Kind::Cond:
        if (v[0].constant) return *v[0].constant != 0 ? v[1] : v[2];
        // Row steps compute both branches and then select per lane. Evaluate follows only one
        // branch, but the result is the same because terms have no side effects.
        return Op(RowOp::Cond, {v[0], v[1], v[2]}, Hull(v[1].range, v[2].range));
      default:
        return Binary(n.kind, v[0], v[1]);
    }
  }

  const Program& p_;
  int bits_, channels_, ch_;
  Lane sampleLane_;
  RowProgram out_;
  std::map<std::tuple<int, int, int>, int> samples_;
  std::map<std::pair<i64, Lane>, int> constants_;
  std::map<std::tuple<RowOp, Lane, Lane, i64, int, int, int>, int> steps_;
};

template <class T>
void Fill(void* at, i64 value) {
  std::fill_n(static_cast<T*>(at), kBlock, static_cast<T>(value));
}

void CheckShape(std::uint32_t width, std::uint32_t height, int channels, int bits) {
  if (channels != 1 && channels != 3)
    throw std::invalid_argument("a formula takes pictures of 1 or 3 channels");
  if (bits < 8 || bits > 16) throw std::invalid_argument("a formula takes 8- to 16-bit samples");
  // With both sides at most 2^30 and 3 channels, the sample count is at most 3 * 2^60 and fits in
  // 64 bits, and a width fits in an int.
  if (width > (1u << 30) || height > (1u << 30))
    throw std::invalid_argument("the picture is too large");
}

}  // namespace

FormulaError::FormulaError(std::size_t position, const std::string& reason)
    : std::runtime_error(reason), position_(position) {}

std::size_t FormulaError::position() const { return position_; }

std::string MarkFormulaError(std::string_view text, const FormulaError& error) {
  // The text on one line, two blanks in; the caret under the position's character (bytes of
  // UTF-8 that continue a character take no column; tabs stay tabs to keep the columns).
  std::string line = "  ", caret = "  ";
  // The position may equal the text's length when the formula ends too soon: for "W +" it is 3,
  // and the caret stands just past the plus sign.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool blank = c == '\n' || c == '\r';
    line += blank ? ' ' : c;
    if (i < error.position() && (static_cast<unsigned char>(c) & 0xC0) != 0x80)
      caret += c == '\t' ? '\t' : ' ';
  }
  return line + "\n" + caret + "^ " + error.what();
}

Formula Formula::Parse(std::string_view text) {
  auto program = std::make_shared<Program>();
  // The parser throws on any error, so a Formula is built only from a complete program.
  Parser(text, *program).Run();
  Formula f;
  f.text_ = std::string(text);
  f.program_ = std::move(program);
  return f;
}

const std::string& Formula::Text() const { return text_; }
int Formula::RowsAbove() const { return program_->rowsAbove; }
bool Formula::ReadsOtherChannels() const { return program_->readsOtherChannels; }

// The channels' programs with their registers (constants filled once), and the rows of samples
// by channel, kReach zeros either side, the rows the formula reads kept in a ring (the row and
// RowsAbove() above it, rows above the picture zeros): small enough to stay in the caches.
struct FormulaRowRunner::State {
  struct Channel {
    RowProgram program;
    std::vector<std::int64_t> registers;
  };

  std::size_t width = 0;
  int channels = 1, bits = 8;
  bool planar = true;
  Lane sampleLane = Lane::I16;
  std::size_t sampleBytes = 2;
  const formula_detail::RowKernels* kernels = nullptr;
  std::vector<Channel> programs;
  std::int64_t ring = 1;  // rows
  std::size_t stride = 0;
  std::vector<std::int64_t> ringStore;
  std::vector<std::uint16_t> blocks;  // an interleaved row's residuals by channel, a block
  std::int64_t y = 0;                 // the next row

  char* RowAt(std::size_t k, std::int64_t row) {
    // Row numbers above the picture are negative, and so is their C++ remainder. With a ring of 3,
    // row -1 gives -1, then 2, then slot 2, which is still zero from construction while such rows
    // are being read.
    const auto slot = static_cast<std::size_t>((row % ring + ring) % ring);
    return reinterpret_cast<char*>(ringStore.data()) +
           ((k * static_cast<std::size_t>(ring) + slot) * stride + kReach) * sampleBytes;
  }

  // The row's samples into the ring, then each block's residuals: straight into the planes, or
  // by channel into `blocks` and merged into the interleaved row.
  template <class R>
  void Run(R* const* outs, void (*merge)(const R* const*, int, R*, int)) {
    const std::size_t count = static_cast<std::size_t>(channels);
    // The 16-bit store also serves as bytes when R is 8 bits wide, using half the room.
    R* block = reinterpret_cast<R*>(blocks.data());
    const R* blockOf[3] = {block, block + kBlock, block + 2 * kBlock};
    // All channels finish one block before the next begins, so the same registers serve again for
    // every block.
    for (std::size_t x0 = 0; x0 < width; x0 += kBlock) {
      const int n = static_cast<int>(std::min<std::size_t>(kBlock, width - x0));
      for (std::size_t c = 0; c < count; ++c) {
        Channel& ch = programs[c];
        const RowProgram& prog = ch.program;
        char* registers = reinterpret_cast<char*>(ch.registers.data());
        const auto at = [&](int slot) -> char* {
          if (slot < 0) return nullptr;
          const Slot& s = prog.slots[static_cast<std::size_t>(slot)];
          if (!s.sample) return registers + s.offset;
          // Sample slots need no copy: they point straight into the ring, moved on by the block's
          // start. At x0 = 2048, W points at sample 2047 of the current row.
          return RowAt(static_cast<std::size_t>(s.k), y + s.dy) +
                 (static_cast<std::ptrdiff_t>(x0) + s.dx) *
                     static_cast<std::ptrdiff_t>(sampleBytes);
        };
        for (const RowStep& s : prog.steps) {
          formula_detail::StepCall call = s.call;
          call.d = at(s.d);
          call.a = at(s.a);
          call.b = at(s.b);
          call.c = at(s.c);
          kernels->step(call, n);
        }
        formula_detail::ResidualCall r;
        r.lane = prog.slots[static_cast<std::size_t>(prog.result)].lane;
        r.sampleLane = sampleLane;
        r.bits = bits;
        r.bytes = sizeof(R) == 1;
        r.p = at(prog.result);
        r.x = RowAt(c, y) + x0 * sampleBytes;
        // Planar residuals go straight to their final place; interleaved ones wait in the
        // channel's part of `blocks` for the merge.
        r.out = planar ? outs[c] + x0 : block + c * kBlock;
        kernels->residuals(r, n);
      }
      if (!planar) merge(blockOf, channels, outs[0] + x0 * count, n);
    }
    // Only after the whole row, since every address above is taken relative to y.
    ++y;
  }
};

FormulaRowRunner::FormulaRowRunner(const Formula& f, std::uint32_t width, int channels, int bits,
                                   Layout layout)
    : s_(std::make_unique<State>()) {
  CheckShape(width, 1, channels, bits);
  State& s = *s_;
  s.width = width;
  s.channels = channels;
  s.bits = bits;
  s.planar = layout == Layout::Planar;
  s.sampleLane = bits <= 15 ? Lane::I16 : Lane::I32;
  s.sampleBytes = LaneBytes(s.sampleLane);
  s.kernels = &formula_detail::RowKernelsHere();
  s.programs.resize(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    State::Channel& ch = s.programs[static_cast<std::size_t>(c)];
    // Compiled once per channel, and the state keeps nothing that refers to the formula, so the
    // runner does not need it afterwards.
    ch.program = Compiler(f.Compiled(), bits, channels, c).Run();
    // The extra element keeps the buffer non-empty for a formula such as W, which uses no
    // registers.
    ch.registers.assign(ch.program.registerBytes / 8 + 1, 0);
    for (const Slot& slot : ch.program.slots) {
      // No step writes to a constant's register, so one fill here lasts for all blocks and rows.
      if (!slot.constant) continue;
      void* at = reinterpret_cast<char*>(ch.registers.data()) + slot.offset;
      if (slot.lane == Lane::I16) Fill<std::int16_t>(at, *slot.constant);
      if (slot.lane == Lane::I32) Fill<std::int32_t>(at, *slot.constant);
      if (slot.lane == Lane::I64) Fill<std::int64_t>(at, *slot.constant);
    }
  }
  s.ring = f.RowsAbove() + 1;
  s.stride = s.width + 2 * kReach;
  const auto count = static_cast<std::size_t>(channels);
  // Rounded up to whole 64-bit elements. The zeros written here serve as the padding and as the
  // rows above the picture.
  s.ringStore.assign((count * static_cast<std::size_t>(s.ring) * s.stride * s.sampleBytes + 7) / 8,
                     0);
  s.blocks.assign(count * kBlock, 0);
}

// Defined here, where State is a complete type, as its unique_ptr requires. A moved-from runner
// holds no state and may only be destroyed or assigned to.
FormulaRowRunner::~FormulaRowRunner() = default;
FormulaRowRunner::FormulaRowRunner(FormulaRowRunner&&) noexcept = default;
FormulaRowRunner& FormulaRowRunner::operator=(FormulaRowRunner&&) noexcept = default;

// Call once per row, from the top down. The row is split into the ring before Run, because its
// terms may read samples to the left in this same row. `outs` needs one pointer per channel when
// planar; otherwise only the first is used.
void FormulaRowRunner::Next(const std::uint16_t* samples, std::uint16_t* const* outs) {
  State& s = *s_;
  void* rows[3] = {};
  for (std::size_t k = 0; k < static_cast<std::size_t>(s.channels); ++k) rows[k] = s.RowAt(k, s.y);
  s.kernels->split(samples, s.channels, static_cast<std::uint16_t>((1u << s.bits) - 1), rows,
                   s.sampleLane, static_cast<int>(s.width));
  s.Run(outs, s.kernels->merge);
}

void FormulaRowRunner::Next(const std::uint8_t* samples, std::uint8_t* const* outs) {
  State& s = *s_;
  if (s.bits != 8) throw std::logic_error("formula rows of bytes take 8-bit samples");
  // 8-bit samples are kept in I16 lanes, so the ring rows can be passed as int16_t.
  std::int16_t* rows[3] = {};
  for (std::size_t k = 0; k < static_cast<std::size_t>(s.channels); ++k)
    rows[k] = reinterpret_cast<std::int16_t*>(s.RowAt(k, s.y));
  s.kernels->splitBytes(samples, s.channels, rows, static_cast<int>(s.width));
  s.Run(outs, s.kernels->mergeBytes);
}

std::vector<std::vector<std::uint16_t>> FormulaResiduals(const Formula& f, const FormulaPicture& p,
                                                         Layout layout) {
  CheckShape(p.width, p.height, p.channels, p.bits);
  const auto width = static_cast<std::size_t>(p.width), height = static_cast<std::size_t>(p.height);
  const auto channels = static_cast<std::size_t>(p.channels);
  if (p.samples.size() != width * height * channels)
    throw std::invalid_argument("the samples do not fill the picture");
  const bool planar = layout == Layout::Planar;
  // The planes grow row by row from the residuals made in a small buffer: their pages are
  // written once (a large picture's are costly to touch twice).
  std::vector<std::vector<std::uint16_t>> out(planar ? channels : 1);
  for (auto& plane : out) plane.reserve(width * height * channels / out.size());
  // An empty picture still returns the right number of planes, each of them empty.
  if (width == 0 || height == 0) return out;

  FormulaRowRunner runner(f, p.width, p.channels, p.bits, layout);
  // Residuals per row in one plane: the width when planar, and width times channels for the single
  // interleaved one.
  const std::size_t each = width * channels / out.size();
  std::vector<std::uint16_t> row(width * channels);
  std::uint16_t* outs[3] = {};
  for (std::size_t c = 0; c < out.size(); ++c) outs[c] = row.data() + c * each;
  for (std::size_t y = 0; y < height; ++y) {
    runner.Next(p.samples.data() + y * width * channels, outs);
    for (std::size_t c = 0; c < out.size(); ++c)
      out[c].insert(out[c].end(), outs[c], outs[c] + each);
  }
  return out;
}

std::vector<std::uint16_t> FormulaDecode(const Formula& f, std::uint32_t width,
                                         std::uint32_t height, int channels, int bits,
                                         const std::vector<std::vector<std::uint16_t>>& residuals,
                                         Layout layout) {
  CheckShape(width, height, channels, bits);
  const std::size_t count = std::size_t{width} * height * static_cast<std::size_t>(channels);
  const bool planar = layout == Layout::Planar;
  const std::size_t planes = planar ? static_cast<std::size_t>(channels) : 1;
  if (residuals.size() != planes)
    throw std::invalid_argument("the residuals have the wrong number of planes");
  for (const auto& plane : residuals) {
    if (plane.size() != count / planes)
      throw std::invalid_argument("the residuals do not fill the picture");
  }
  // `pic` points into this vector, so every sample stored below is at once visible to the
  // predictions that follow. The order by row, then column, then channel is what makes the
  // parser's rule on uncoded samples hold.
  std::vector<std::uint16_t> samples(count);
  const Program& program = f.Compiled();
  const Picture pic{samples.data(), width, height, channels};
  const i64 most = (i64{1} << bits) - 1;
  std::size_t i = 0;
  for (i64 y = 0; y < height; ++y) {
    for (i64 x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c, ++i) {
        const i64 prediction =
            std::clamp<i64>(Evaluate(program, program.root, pic, x, y, c), 0, most);
        // `i` counts samples across all channels, so dividing by the number of planes gives the
        // position within one: with 3 planes, i = 7 is channel 1 of pixel 2.
        const std::uint16_t r =
            planar ? residuals[static_cast<std::size_t>(c)][i / planes] : residuals[0][i];
        // The sum wraps at the sample's bit depth: at 8 bits a prediction of 250 with a residual
        // of 10 gives 260 & 255 = 4. The result stays in range whatever the residual.
        samples[i] = static_cast<std::uint16_t>((prediction + r) & most);
      }
    }
  }
  return samples;
}

}  // namespace ravek
