/*
 * Gives Lua's string.find, match, gmatch and gsub a backtracking matcher that looks at the running
 * call's budget as it works. Each function prepares a MatchState over the subject and the pattern,
 * then calls Match at one starting position after another; Match returns the end of the match or
 * null. Match and its helpers call each other for the rest of the pattern, so captures and depth
 * in the shared state must be put back when a branch fails. Reprepare must come before each
 * attempt. Results are read from the captures before the next attempt clears them.
 */
#include "link/lua_pattern.h"

#include <cctype>
#include <cstring>

namespace kestrum {
namespace {

// Errors raised here leave by longjmp with the C build of Lua: plain data only.
constexpr int kMaxCaptures = 32;
// Nested Match calls allowed in one attempt; the next one raises "pattern too complex" rather than
// using up the C stack.
constexpr int kMaxDepth = 200;
// Both markers are negative, so no real captured length, zero included, can be taken for one.
constexpr long kCapUnfinished = -1;
constexpr long kCapPosition = -2;
constexpr unsigned kBudgetCheckEvery = 4096;
constexpr char kEsc = '%';
// A find whose pattern has none of these becomes a plain search. A lone ')' is therefore found as
// text by find, while match raises an error for it.
constexpr const char* kSpecials = "^$*+?.([%-";

// srcInit is the start of the whole subject, not of the attempt: position captures and %f are
// worked out from it. Only capture entries below level mean anything; those above are left from
// abandoned branches.
struct MatchState {
  const char* srcInit;
  const char* srcEnd;
  const char* pEnd;
  lua_State* L;
  int depth;
  unsigned steps;
  int level;
  struct {
    const char* init;
    long len;
  } capture[kMaxCaptures];
};

const char* Match(MatchState* ms, const char* s, const char* p);

unsigned char U(char c) { return static_cast<unsigned char>(c); }

// Turns the digit of %1 to %9 into an index. %0 gives -1 and is refused, as is a capture not
// opened yet or still open, such as %1 inside its own parentheses.
int CheckCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  return l;
}

// Searches from the newest capture back, so that parentheses nest. In "(a()b)" the position
// capture is passed over, since its length is not kCapUnfinished, and the last ')' closes the
// first capture.
int CaptureToClose(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->capture[level].len == kCapUnfinished) return level;
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the place just after one single-character item, where a repetition sign may stand.
// Reading *p at pEnd is allowed because Lua ends its strings with an extra zero byte.
const char* ClassEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (p == ms->pEnd) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do {  // the first character of a set, even ']', is taken as it is
        if (p == ms->pEnd) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEsc && p < ms->pEnd) p++;
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

// An upper-case letter negates its class: %D is tested as 'd' and the result inverted. A character
// that names no class stands for itself, so %. matches only a dot. c must be in the unsigned char
// range, as the ctype functions require; U sees to that.
bool MatchClass(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c); break;
    case 'c': res = std::iscntrl(c); break;
    case 'd': res = std::isdigit(c); break;
    case 'g': res = std::isgraph(c); break;
    case 'l': res = std::islower(c); break;
    case 'p': res = std::ispunct(c); break;
    case 's': res = std::isspace(c); break;
    case 'u': res = std::isupper(c); break;
    case 'w': res = std::isalnum(c); break;
    case 'x': res = std::isxdigit(c); break;
    case 'z': res = c == 0; break;
    default: return cl == c;
  }
  return std::isupper(cl) ? !res : res;
}

// p at '[', ec at the closing ']'.
bool MatchBracketClass(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  // A '-' makes a range only with a character on both sides within the set. In [a-] the second
  // test fails because p + 2 is ec, so 'a' and '-' are each taken as themselves.
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (MatchClass(c, U(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (U(*(p - 2)) <= c && c <= U(*p)) return sig;
    } else if (U(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

// False at the end of the subject, which is what stops the repetition loops and keeps *s within
// the text.
bool SingleMatch(MatchState* ms, const char* s, const char* p, const char* ep) {
  if (s >= ms->srcEnd) return false;
  const int c = U(*s);
  switch (*p) {
    case '.': return true;
    case kEsc: return MatchClass(c, U(*(p + 1)));
    case '[': return MatchBracketClass(c, p, ep - 1);
    default: return U(*p) == c;
  }
}

const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->pEnd - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->srcEnd || *s != *p) return nullptr;
  const char b = *p, e = *(p + 1);
  int cont = 1;
  while (++s < ms->srcEnd) {
    // The closing character is tested first, so equal delimiters work: %b'' ends at the next
    // quote. For %b() on "(a(b)c)" the count goes 1, 2, 1, 0 and the whole text matches.
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// With "a*ab" on "aaab" the run is 3. The rest "ab" fails at offset 3 and matches at offset 2, so
// the result is offset 4.
const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  long i = 0;
  while (SingleMatch(ms, s + i, p, ep)) i++;
  while (i >= 0) {  // the longest run first, then one less each time
    const char* res = Match(ms, s + i, ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

// The shortest run first: the rest of the pattern is tried before one more character is taken.
const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* res = Match(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (!SingleMatch(ms, s, p, ep)) return nullptr;
    s++;
  }
}

const char* StartCapture(MatchState* ms, const char* s, const char* p, long what) {
  const int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = Match(ms, s, p);
  // The rest of the pattern failed, so the capture is withdrawn; the caller may try another branch
  // that opens it again.
  if (res == nullptr) ms->level--;
  return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
  const int l = CaptureToClose(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = Match(ms, s, p);
  // Opened again on failure, so that a longer or shorter run inside the parentheses can reach this
  // ')' and close it anew.
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  // A position capture has length -2, which becomes a huge size here and fails the comparison
  // below, so a back reference to one never matches.
  const std::size_t len = static_cast<std::size_t>(ms->capture[l].len);
  if (static_cast<std::size_t>(ms->srcEnd - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0)
    return s + len;
  return nullptr;
}

// The budget is looked at every few thousand steps: the clock costs more than a step.
void Step(MatchState* ms) {
  if (++ms->steps % kBudgetCheckEvery == 0) CheckLuaBudget(ms->L);
}

const char* Match(MatchState* ms, const char* s, const char* p) {
  if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
  Step(ms);
  for (;;) {
    if (p == ms->pEnd) break;
    bool single = false;
    switch (*p) {
      // StartCapture and EndCapture match all the rest of the pattern themselves. Their result is
      // final, so single stays false and the loop ends.
      case '(':
        if (*(p + 1) == ')') {
          s = StartCapture(ms, s, p + 2, kCapPosition);
        } else {
          s = StartCapture(ms, s, p + 1, kCapUnfinished);
        }
        break;
      case ')':
        s = EndCapture(ms, s, p + 1);
        break;
      // An anchor only as the last character of the pattern; elsewhere it is an ordinary
      // character.
      case '$':
        if (p + 1 != ms->pEnd) {
          single = true;
          break;
        }
        s = s == ms->srcEnd ? s : nullptr;
        break;
      case kEsc:
        switch (*(p + 1)) {
          case 'b':
            s = MatchBalance(ms, s, p + 2);
            if (s != nullptr) {
              p += 4;
              Step(ms);
              continue;
            }
            break;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(ms, p);
            // Both ends of the subject count as a zero byte. On "a1", %f[%a] holds at the start
            // because 0 is outside the set and 'a' is in it; no character is consumed.
            const int previous = s == ms->srcInit ? 0 : U(*(s - 1));
            const int current = s < ms->srcEnd ? U(*s) : 0;
            if (!MatchBracketClass(previous, p, ep - 1) && MatchBracketClass(current, p, ep - 1)) {
              p = ep;
              Step(ms);
              continue;
            }
            s = nullptr;
            break;
          }
          case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            s = MatchCapture(ms, s, U(*(p + 1)));
            if (s != nullptr) {
              p += 2;
              Step(ms);
              continue;
            }
            break;
          default:
            single = true;
            break;
        }
        break;
      default:
        single = true;
        break;
    }
    if (!single) break;
    const char* ep = ClassEnd(ms, p);
    if (!SingleMatch(ms, s, p, ep)) {
      if (*ep == '*' || *ep == '?' || *ep == '-') {  // may match nothing
        p = ep + 1;
        Step(ms);
        continue;
      }
      s = nullptr;
      break;
    }
    switch (*ep) {
      case '?': {
        // The branch that takes the character goes first; if it fails, the loop goes on from the
        // same s as though the item were absent.
        const char* res = Match(ms, s + 1, ep + 1);
        if (res != nullptr) {
          s = res;
          break;
        }
        p = ep + 1;
        Step(ms);
        continue;
      }
      case '+':
        // One character has matched already, so the expansion begins after it and may add none.
        s = MaxExpand(ms, s + 1, p, ep);
        break;
      case '*':
        s = MaxExpand(ms, s, p, ep);
        break;
      case '-':
        s = MinExpand(ms, s, p, ep);
        break;
      default:
        // Plain items advance in this loop without a nested call, so a long literal pattern uses
        // no depth.
        s++;
        p = ep;
        Step(ms);
        continue;
    }
    break;
  }
  // Each normal way out comes through here, keeping depth balanced for the caller. An error skips
  // it, and Reprepare sets depth afresh.
  ms->depth++;
  return s;
}

void Prepare(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
  ms->L = L;
  ms->srcInit = s;
  ms->srcEnd = s + ls;
  ms->pEnd = p + lp;
  ms->steps = 0;
}

// Leaves steps alone: a pattern that fails quickly at many starting positions still adds up to a
// budget check.
void Reprepare(MatchState* ms) {
  ms->level = 0;
  ms->depth = kMaxDepth;
}

// Index 0 with no captures means the whole match, which is why %1 works in a replacement for a
// pattern without parentheses. Position captures are pushed as integers counted from 1.
void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    lua_pushlstring(ms->L, s, static_cast<std::size_t>(e - s));  // the whole match
    return;
  }
  const long l = ms->capture[i].len;
  if (l == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
  if (l == kCapPosition) {
    lua_pushinteger(ms->L, (ms->capture[i].init - ms->srcInit) + 1);
  } else {
    lua_pushlstring(ms->L, ms->capture[i].init, static_cast<std::size_t>(l));
  }
}

// A null s asks for the real captures only: find has already pushed the two positions and must not
// add the whole match.
int PushCaptures(MatchState* ms, const char* s, const char* e) {
  const int n = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
  luaL_checkstack(ms->L, n, "too many captures");
  for (int i = 0; i < n; i++) PushOneCapture(ms, i, s, e);
  return n;
}

bool NoSpecials(const char* p, std::size_t l) {
  std::size_t upto = 0;
  do {  // a pattern may hold zeros: look at each piece between them
    if (std::strpbrk(p + upto, kSpecials)) return false;
    upto += std::strlen(p + upto) + 1;
  } while (upto <= l);
  return true;
}

const char* MemFind(const char* s1, std::size_t l1, const char* s2, std::size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  const char* init;
  l2--;
  // From here l1 counts possible starting places. For "lo" in "hello" it is 4: the 'l' at offset 2
  // fails, leaving 1, and the one at offset 3 matches.
  l1 = l1 - l2;
  while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
    init++;
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= static_cast<std::size_t>(init - s1);
    s1 = init;
  }
  return nullptr;
}

// With length 5, -2 gives 4 and -5 gives 1. Anything further back gives 0, which FindAux raises to
// 1.
std::size_t RelativePosition(lua_Integer pos, std::size_t len) {
  if (pos >= 0) return static_cast<std::size_t>(pos);
  if (0u - static_cast<std::size_t>(pos) > len) return 0;
  return len + static_cast<std::size_t>(pos) + 1;
}

int FindAux(lua_State* L, bool find) {
  std::size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::size_t init = RelativePosition(luaL_optinteger(L, 3, 1), ls);
  if (init < 1) {
    init = 1;
  } else if (init > ls + 1) {
    lua_pushnil(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || NoSpecials(p, lp))) {
    const char* s2 = MemFind(s + init - 1, ls - init + 1, p, lp);
    if (s2 != nullptr) {
      lua_pushinteger(L, (s2 - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + static_cast<std::ptrdiff_t>(lp)));
      return 2;
    }
  } else {
    MatchState ms;
    const char* s1 = s + init - 1;
    const bool anchor = *p == '^';
    if (anchor) {
      p++;
      lp--;
    }
    Prepare(&ms, L, s, ls, p, lp);
    // The end of the subject is tried too, so an empty match can be found there. An anchored
    // pattern gets one attempt, at init rather than at the start of the subject.
    do {
      Reprepare(&ms);
      const char* e = Match(&ms, s1, p);
      if (e != nullptr) {
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          lua_pushinteger(L, e - s);
          return PushCaptures(&ms, nullptr, nullptr) + 2;
        }
        return PushCaptures(&ms, s1, e);
      }
    } while (s1++ < ms.srcEnd && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindAux(L, true); }
int MatchFn(lua_State* L) { return FindAux(L, false); }

struct GMatchState {
  const char* src;
  const char* p;
  const char* lastMatch;
  MatchState ms;
};

int GMatchAux(lua_State* L) {
  auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  // The state's L is the one that made the iterator; the iterator may run in another coroutine.
  gm->ms.L = L;
  for (const char* src = gm->src; src <= gm->ms.srcEnd; src++) {
    Reprepare(&gm->ms);
    const char* e = Match(&gm->ms, src, gm->p);
    // An empty match where the last one ended is skipped, or the iterator would stand still. "b*"
    // over "abc" gives "", "b" and "".
    if (e != nullptr && e != gm->lastMatch) {
      gm->src = gm->lastMatch = e;
      return PushCaptures(&gm->ms, src, e);
    }
  }
  return 0;
}

int GMatch(lua_State* L) {
  std::size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  lua_settop(L, 2);  // the subject and the pattern stay alive as upvalues
  auto* gm = static_cast<GMatchState*>(lua_newuserdata(L, sizeof(GMatchState)));
  // A leading '^' is not taken off here, so in gmatch it matches a literal caret.
  Prepare(&gm->ms, L, s, ls, p, lp);
  gm->src = s;
  gm->p = p;
  gm->lastMatch = nullptr;
  lua_pushcclosure(L, GMatchAux, 3);
  return 1;
}

void AddString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t l;
  lua_State* L = ms->L;
  const char* news = lua_tolstring(L, 3, &l);
  for (std::size_t i = 0; i < l; i++) {
    if (news[i] != kEsc) {
      luaL_addchar(b, news[i]);
      continue;
    }
    i++;
    // A '%' at the very end reads the string's closing zero, which is neither a digit nor '%', and
    // so raises the error.
    if (!std::isdigit(U(news[i]))) {
      if (news[i] != kEsc) luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
      luaL_addchar(b, news[i]);
    } else if (news[i] == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else {
      PushOneCapture(ms, news[i] - '1', s, e);
      // Position captures are integers; the buffer takes text, so the capture is converted and the
      // original removed from below it.
      luaL_tolstring(L, -1, nullptr);
      lua_remove(L, -2);
      luaL_addvalue(b);
    }
  }
}

void AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = PushCaptures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      // The key is the first capture, or the whole match when there are none. The lookup honours
      // the table's metamethods.
      PushOneCapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      AddString(ms, b, s, e);
      return;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the original text
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<std::size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int GSub(lua_State* L) {
  std::size_t srcl, lp;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastMatch = nullptr;
  const int tr = lua_type(L, 3);
  // One more than the length is enough for a match at each character and one at the end. A limit
  // of zero or less returns the subject unchanged with count 0.
  const lua_Integer maxS = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  const bool anchor = *p == '^';
  lua_Integer n = 0;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  MatchState ms;
  Prepare(&ms, L, src, srcl, p, lp);
  while (n < maxS) {
    Reprepare(&ms);
    const char* e = Match(&ms, src, p);
    if (e != nullptr && e != lastMatch) {
      n++;
      AddValue(&ms, &b, src, e, tr);
      src = lastMatch = e;
    } else if (src < ms.srcEnd) {
      // No new match here: one character is copied and the next place tried. gsub("abc", "b*",
      // "-") thus gives "-a-c-" and 3.
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  luaL_addlstring(&b, src, static_cast<std::size_t>(ms.srcEnd - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

// Overwrites four fields of the string table and leaves the others. Strings find their methods
// through that same table, so s:find() changes as well. The standard library must be open first;
// without a string table nothing is set.
void OpenBoundedPatterns(lua_State* L) {
  static const luaL_Reg kFunctions[] = {
      {"find", Find}, {"match", MatchFn}, {"gmatch", GMatch}, {"gsub", GSub}, {nullptr, nullptr}};
  if (lua_getglobal(L, "string") == LUA_TTABLE) luaL_setfuncs(L, kFunctions, 0);
  lua_pop(L, 1);
}

}  // namespace kestrum
