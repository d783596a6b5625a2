// The program's built-in web files apart from token.elf: the wallet page
// (site/index.html, style.css, app.js, config.js) and the wallet module
// (pkg/l1_wasm.js, pkg/l1_wasm_bg.wasm), embedded at build time by
// src/wasm/CMakeLists.txt. Served by the static file server (Part 8.1) when
// no --site folder replaces them.
#pragma once

#include <span>
#include <string_view>

namespace z1 {

struct WebFile {
  std::string_view name;   // as requested, e.g. "pkg/l1_wasm_bg.wasm"
  std::string_view bytes;  // the file's content
};

// In a fixed order; names are unique.
std::span<const WebFile> web_files();

}  // namespace z1
