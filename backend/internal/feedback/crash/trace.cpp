/*
 * Turns addresses and crash text into the frames of an event. ResolveStack replaces the address
 * lines of a raw trace with printed function and file lines, and ParseTrace reads that printed
 * form into a Trace, so a raw trace must pass through them in this order. CallerFrames takes the
 * live stack instead and shares the same resolver. Offsets in a trace count from the program's
 * load base and mean something only for the same build, which is why the build ID and base are
 * exported. The libbacktrace state and the program's layout are made on first use and kept for the
 * life of the process.
 */
#include "internal/feedback/crash/trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/scrub/scrub.hpp"

namespace zorv::feedback::crash {

namespace {

// The pieces are views into `text`, which must outlive them. A final newline yields one more,
// empty line: "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The function name of a function line: the text before its last "(", which
// must not be the first character; the line ends with ")" and has no tab in front.
std::optional<std::string_view> traceFunc(std::string_view line) {
  if (line.empty() || line.front() == '\t' || line.back() != ')') return std::nullopt;
  // The last parenthesis is taken so that "T::operator()(...)" keeps its name and gives
  // "T::operator()".
  size_t open = line.rfind('(');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  return line.substr(0, open);
}

// Fills the type and value from a panic line. Text of a runtime fault is kept after scrubbing; for
// other panics the value is cleared, because it may hold arbitrary data.
void panicValue(std::string_view text, Trace& t) {
  static const RE2 kPanic(R"(^(?:panic: )?(.+?)(?: \[recovered\])?$)");
  std::string rest;
  if (text.empty() || !RE2::FullMatch(text, kPanic, &rest)) {
    t.ValueType = "panic";
    t.Value.clear();
    return;
  }
  if (rest.starts_with(kRuntimeFaultPrefix)) {
    t.ValueType = std::string(kRuntimeErrorType);
    t.Value = platform::scrub::Scrub(rest).Text;
    return;
  }
  size_t mark = rest.find_first_of("{(");
  size_t space = rest.find(' ');
  // A type name counts only when its bracket comes before the first space: "pkg.Err{code 3}" gives
  // "pkg.Err", while "cannot open (x)" stays "panic".
  if (mark != std::string::npos && mark > 0 && (space == std::string::npos || space > mark)) {
    t.ValueType = rest.substr(0, mark);
  } else {
    t.ValueType = "panic";
  }
  t.Value.clear();
}

// ---- resolving addresses ----

struct Resolved {
  std::string function;  // qualified, without its parameter list
  std::string file;
  int line = 0;
};

// "ns::Type::method(int) const" -> "ns::Type::method".
std::string withoutParameters(std::string name) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] != ')') {
    // qualifiers after the parameter list: " const", " &", " &&", " volatile"
    char c = name[end - 1];
    if (!(c == ' ' || c == '&' || (c >= 'a' && c <= 'z'))) return name;
    --end;
  }
  if (end == 0) return name;
  // Counting depth from the back finds the start of the last group even when it is nested: "f(void
  // (*)(int))" gives "f", and "T::operator()(int)" keeps its "operator()".
  int depth = 0;
  for (size_t i = end; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      if (i == 0) return name;
      name.resize(i);
      return name;
    }
  }
  return name;
}

// A linkage name demangled, without its parameter list; any other name
// (the plain name of an inlined function, "operator()") as it is.
std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? withoutParameters(d.get()) : std::string(name);
}

// Errors are dropped on purpose: a failed lookup just leaves the result list empty, and callers
// handle that.
void onError(void*, const char*, int) {}

backtrace_state* state() {
  // One state for the process, since libbacktrace has no call to free one. The 1 asks for a state
  // that several threads may use.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, onError, nullptr);
  return s;
}

int onPC(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* out = static_cast<std::vector<Resolved>*>(data);
  if (function != nullptr) out->push_back({demangled(function), file != nullptr ? file : "?", line});
  // Zero asks libbacktrace to go on, so each inlined function at the address gets its own entry.
  return 0;
}

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* out = static_cast<std::vector<Resolved>*>(data);
  if (symname != nullptr) out->push_back({demangled(symname), "?", 0});
}

// The functions at a return address, innermost (inlined) first. The debug
// information names a function of an anonymous namespace, and a lambda, without
// its namespaces and class; the symbol table has the whole name, so it names
// the function the address lies in (the last one).
std::vector<Resolved> resolve(uintptr_t pc) {
  std::vector<Resolved> out;
  if (pc == 0 || state() == nullptr) return out;
  // A return address points behind the call and may already belong to the next line or function;
  // one byte less lies inside the call.
  backtrace_pcinfo(state(), pc - 1, onPC, onError, &out);
  std::vector<Resolved> symbol;
  backtrace_syminfo(state(), pc - 1, onSymbol, onError, &symbol);
  if (out.empty()) return symbol;
  if (!symbol.empty()) out.back().function = symbol.front().function;
  return out;
}

// Must stay in step with traceFunc and kFileLine, which read it back: "ns::f(...)", then a tab and
// "a.cpp:12". An unknown place, "?:0", still matches.
void appendPrinted(std::string& out, const Resolved& r) {
  out += r.function;
  out += "(...)\n\t";
  out += r.file;
  out += ':';
  out += std::to_string(r.line);
  out += '\n';
}

// Reads "0x1f" as 1 * 16 + 15 = 31; a missing prefix, no digits or a stray character gives
// nullopt.
std::optional<uintptr_t> hexAt(std::string_view s) {
  if (!s.starts_with("0x") || s.size() == 2) return std::nullopt;
  uintptr_t v = 0;
  for (char c : s.substr(2)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uintptr_t>(d);
  }
  return v;
}

struct Program {
  uintptr_t base = 0;
  // Starts inverted, so the first loaded segment sets both ends.
  uintptr_t lo = UINTPTR_MAX, hi = 0;  // the loaded segments
  std::string build_id;
};

int onObject(dl_phdr_info* info, size_t, void* data) {
  auto* p = static_cast<Program*>(data);
  // The base differs between runs under address randomisation; an offset from it does not.
  p->base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      p->lo = std::min<uintptr_t>(p->lo, info->dlpi_addr + ph.p_vaddr);
      p->hi = std::max<uintptr_t>(p->hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
  }
  for (int i = 0; i < info->dlpi_phnum && p->build_id.empty(); ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const char* name = at + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to 4 bytes: a length of 5 takes up 8. The 4 checked
      // below is "GNU" with its closing zero.
      const char* desc = name + ((n->n_namesz + 3) & ~3U);
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          desc + n->n_descsz <= end) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (size_t k = 0; k < n->n_descsz; ++k) {
          auto b = static_cast<unsigned char>(desc[k]);
          p->build_id += kHex[b >> 4];
          p->build_id += kHex[b & 15];
        }
        break;
      }
      at = desc + ((n->n_descsz + 3) & ~3U);
    }
  }
  return 1;  // the first object is the program itself
}

const Program& program() {
  static const Program p = [] {
    Program out;
    dl_iterate_phdr(onObject, &out);
    return out;
  }();
  return p;
}

}  // namespace

bool IsTaskHeader(std::string_view line) {
  static const RE2 kHeader(R"(^thread \d+ \[[^\]]*\]:$)");
  return RE2::FullMatch(line, kHeader);
}

std::string TaskHeader(uint64_t n) { return "thread " + std::to_string(n) + " [running]:"; }

// Takes the reason and type from the lines above the first thread header, where a later match
// replaces an earlier one, and the frames from that thread alone.
Trace ParseTrace(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  std::vector<std::string_view> lines = splitLines(text);
  Trace t;
  // Stands for "no header": the frame loop then starts past the end and finds nothing.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with("panic: ")) {
      t.Reason = "panic";
      panicValue(l, t);
    } else if (l.starts_with("fatal error: ")) {
      t.Reason = "fatal error";
      // 13 is the length of "fatal error: ".
      t.ValueType = platform::scrub::Scrub(l.substr(13)).Text;
    }
    if (IsTaskHeader(l)) {
      header = i;
      break;
    }
  }
  static const RE2 kFileLine(R"(^\t(.+):(\d+)(?: \+0x[0-9a-f]+)?$)");
  for (size_t i = header + 1; i < lines.size();) {
    std::string_view l = lines[i];
    if (l.empty() || IsTaskHeader(l)) break;
    std::optional<std::string_view> fn = traceFunc(l);
    std::string path;
    int64_t line = 0;
    if (fn && i + 1 < lines.size() && RE2::FullMatch(lines[i + 1], kFileLine, &path, &line)) {
      Frame f = FrameFor(*fn, path, line);
      if (!IsReportingFrame(*fn) && !IsReportingSource(f.filename) && !fn->starts_with("panic")) {
        t.Frames.push_back(std::move(f));
      }
      i += 2;
    } else {
      // Without a file line behind it the line is skipped alone, because the next one may itself
      // start a pair.
      i += 1;
    }
  }
  // The trace lists the innermost call first; events hold it last.
  std::reverse(t.Frames.begin(), t.Frames.end());
  return t;
}

// Handles two address forms, "@ +0x..." counted from the load base and "... [0x...]" holding an
// absolute address. Offsets from another build are not looked up, and an address line without a
// result vanishes from the output; other lines are copied.
std::string ResolveStack(std::string_view text, bool offsets_are_ours) {
  std::string out;
  for (std::string_view l : splitLines(text)) {
    std::optional<uintptr_t> pc;
    bool address_line = false;
    if (l.starts_with("@ +")) {
      address_line = true;
      if (auto off = hexAt(l.substr(3)); off && offsets_are_ours) pc = program().base + *off;
    } else if (size_t open = l.rfind(" [0x"); open != std::string_view::npos && l.back() == ']') {
      address_line = true;
      // Cuts the address out of its brackets: for "f [0x1f]", open is 1 and the size 8, so 4
      // characters from index 3 give "0x1f".
      pc = hexAt(l.substr(open + 2, l.size() - open - 3));
    }
    if (!address_line) {
      out += l;
      out += '\n';
      continue;
    }
    if (pc) {
      for (const Resolved& r : resolve(*pc)) appendPrinted(out, r);
    }
  }
  return out;
}

std::vector<Frame> CallerFrames(int skip) {
  void* pcs[64];
  int n = backtrace(pcs, 64);
  std::vector<Frame> frames;
  // Entry 0 is this function itself. A skip of 2 starts at entry 3, and a negative skip counts as
  // 0.
  for (int i = 1 + std::max(skip, 0); i < n; ++i) {
    for (const Resolved& r : resolve(reinterpret_cast<uintptr_t>(pcs[i]))) {
      if (r.function.empty() || IsReportingFrame(r.function)) continue;
      Frame f = FrameFor(r.function, r.file, r.line);
      if (!IsReportingSource(f.filename)) frames.push_back(std::move(f));
    }
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

const std::string& BuildID() { return program().build_id; }

uintptr_t ProgramBase() { return program().base; }

// The upper end is exclusive: it is the first address after the highest loaded segment.
std::pair<uintptr_t, uintptr_t> ProgramRange() { return {program().lo, program().hi}; }

}  // namespace zorv::feedback::crash
