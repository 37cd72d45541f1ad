// Writes one of the benchmark texts, of about the size asked for, to a file:
// the large scripts of the whole-run benchmarks are the texts the scan is
// timed on, only longer.
//
//   write_text NAME BYTES OUT    NAME: template, dense_template, dense_script, modern

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/texts.h"

int main(int argc, char** argv) {
  size_t size = 0;
  const std::string sizeText = argc == 4 ? argv[2] : "";
  const auto [stop, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  if (argc != 4 || error != std::errc() || stop != sizeText.data() + sizeText.size()) {
    std::fprintf(stderr, "usage: write_text NAME BYTES OUT\n");
    return 2;
  }
  const std::string name = argv[1];
  std::string text;
  if (name == "template")
    text = Template(size);
  else if (name == "dense_template")
    text = DenseTemplate(size);
  else if (name == "dense_script")
    text = DenseScript(size);
  else if (name == "modern")
    text = Modern(size);
  else {
    std::fprintf(stderr, "write_text: no text named %s\n", name.c_str());
    return 2;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::perror(argv[3]);
    return 1;
  }
}
