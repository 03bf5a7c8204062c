// Splits the single C file that wasm2c writes for the PDFium module into a
// shared header and several sources, so the 50 MB of generated code compiles
// in parallel and in pieces of bounded memory.
//
//   zorv_wasm2c_split <in.c> <out dir> <parts>
//
// Writes <out dir>/pdfium_decls.h (the generated prelude and every function's
// declaration), pdfium_main.c (state, data, tables, exports) and
// pdfium_part_<k>.c for k = 1..parts (the function bodies, balanced by size).
// Functions lose their `static` so the pieces can call each other. A file is
// rewritten only when its content changes. Any unexpected shape of the input
// is an error: the build stops rather than compile a wrong split.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "zorv_wasm2c_split: " << why << "\n";
  std::exit(1);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A line that starts a module function's declaration or definition.
bool StartsFunction(const std::string& line) {
  if (!StartsWith(line, "static ")) {
    return false;
  }
  const std::size_t paren = line.find('(');
  const std::size_t name = line.find(" w2c_");
  return paren != std::string::npos && name != std::string::npos && name < paren;
}

// Index of the line that ends the statement starting at `i` (the line ending
// in ";" or "{").
std::size_t StatementEnd(const std::vector<std::string>& lines, std::size_t i) {
  for (std::size_t j = i; j < lines.size(); ++j) {
    if (EndsWith(lines[j], ";") || EndsWith(lines[j], "{")) {
      return j;
    }
  }
  Die("unterminated declaration at line " + std::to_string(i + 1));
}

void WriteIfChanged(const std::string& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == content) {
        return;
      }
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    Die("cannot write " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    Die("usage: zorv_wasm2c_split <in.c> <out dir> <parts>");
  }
  const std::string out_dir = argv[2];
  const int parts = std::atoi(argv[3]);
  if (parts < 1 || parts > 64) {
    Die("parts must be 1..64");
  }
  std::vector<std::string> lines;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      Die(std::string("cannot read ") + argv[1]);
    }
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(std::move(line));
    }
  }

  // Landmarks of the generated file.
  std::size_t state_begin = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "static bool s_module_initialized = false;") {
      state_begin = i;
      break;
    }
  }
  if (state_begin == lines.size()) {
    Die("module state not found");
  }
  std::size_t bodies_begin = lines.size();
  for (std::size_t i = state_begin; i < lines.size(); ++i) {
    if (StartsFunction(lines[i])) {
      const std::size_t end = StatementEnd(lines, i);
      if (EndsWith(lines[end], "{")) {
        bodies_begin = i;
        break;
      }
      i = end;
    }
  }
  std::size_t exports_begin = lines.size();
  for (std::size_t i = bodies_begin; i < lines.size(); ++i) {
    if (StartsWith(lines[i], "/* export: ")) {
      exports_begin = i;
      break;
    }
  }
  if (bodies_begin == lines.size() || exports_begin == lines.size()) {
    Die("function bodies or exports not found");
  }

  // Header: the prelude, then every function declaration without `static`.
  std::string header =
      "/* Generated from the wasm2c output by zorv_wasm2c_split. */\n#define func_types zorv_pdfium_func_types\n";
  for (std::size_t i = 0; i < state_begin; ++i) {
    header += lines[i] + "\n";
  }
  std::string main_c = "#include \"pdfium_decls.h\"\n";
  bool saw_types = false;
  std::size_t decls = 0;
  for (std::size_t i = state_begin; i < bodies_begin; ++i) {
    const std::string& l = lines[i];
    if (StartsWith(l, "static u32 func_types[")) {
      header += "extern " + l.substr(7) + "\n";
      main_c += l.substr(7) + "\n";
      saw_types = true;
    } else if (StartsFunction(l)) {
      const std::size_t end = StatementEnd(lines, i);
      if (!EndsWith(lines[end], ";")) {
        Die("function body before the bodies section at line " + std::to_string(i + 1));
      }
      header += l.substr(7) + "\n";
      for (std::size_t j = i + 1; j <= end; ++j) {
        header += lines[j] + "\n";
      }
      ++decls;
      i = end;
    } else {
      main_c += l + "\n";
    }
  }
  if (!saw_types || decls == 0) {
    Die("function types or declarations not found");
  }
  for (std::size_t i = exports_begin; i < lines.size(); ++i) {
    main_c += lines[i] + "\n";
  }

  // Bodies: whole functions only, each part about the same size.
  struct Function {
    std::size_t begin, end;  // [begin, end)
    std::size_t bytes;
  };
  std::vector<Function> functions;
  std::size_t total = 0;
  for (std::size_t i = bodies_begin; i < exports_begin;) {
    const std::string& l = lines[i];
    if (l.empty()) {
      ++i;
      continue;
    }
    if (!StartsFunction(l)) {
      Die("unexpected line " + std::to_string(i + 1) + " between functions");
    }
    std::size_t j = i + 1;
    std::size_t bytes = l.size();
    while (j < exports_begin && lines[j] != "}") {
      if (!lines[j].empty() && lines[j][0] != ' ' && lines[j] != "}") {
        Die("unexpected line " + std::to_string(j + 1) + " inside a function");
      }
      bytes += lines[j].size() + 1;
      ++j;
    }
    if (j == exports_begin) {
      Die("function at line " + std::to_string(i + 1) + " does not end");
    }
    functions.push_back({i, j + 1, bytes});
    total += bytes;
    i = j + 1;
  }
  if (functions.size() != decls) {
    Die("declarations and bodies differ in number (" + std::to_string(decls) + " and " +
        std::to_string(functions.size()) + ")");
  }

  const std::size_t share = total / static_cast<std::size_t>(parts) + 1;
  std::size_t f = 0;
  for (int k = 1; k <= parts; ++k) {
    std::string part = "#include \"pdfium_decls.h\"\n";
    std::size_t size = 0;
    while (f < functions.size() && (size < share || k == parts)) {
      const Function& fn = functions[f];
      part += lines[fn.begin].substr(7) + "\n";
      for (std::size_t j = fn.begin + 1; j < fn.end; ++j) {
        part += lines[j] + "\n";
      }
      part += "\n";
      size += fn.bytes;
      ++f;
    }
    WriteIfChanged(out_dir + "/pdfium_part_" + std::to_string(k) + ".c", part);
  }
  WriteIfChanged(out_dir + "/pdfium_decls.h", header);
  WriteIfChanged(out_dir + "/pdfium_main.c", main_c);
  return 0;
}
