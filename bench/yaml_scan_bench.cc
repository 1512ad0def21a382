// The floor for reading a YAML file: `scan FILE` runs libyaml's event parser
// over it and counts the events; `load FILE` builds libyaml's own document
// tree. Prints the events (or nodes) and the seconds taken.
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "scan") != 0 && std::strcmp(argv[1], "load") != 0)) {
    std::fprintf(stderr, "usage: tw-bench-yamlscan scan|load FILE\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  long count = 0;
  if (std::strcmp(argv[1], "scan") == 0) {
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&p, &ev)) {
        std::fprintf(stderr, "parse error: %s\n", p.problem ? p.problem : "?");
        return 1;
      }
      bool end = ev.type == YAML_STREAM_END_EVENT;
      ++count;
      yaml_event_delete(&ev);
      if (end) break;
    }
  } else {
    yaml_document_t doc;
    if (!yaml_parser_load(&p, &doc)) {
      std::fprintf(stderr, "load error: %s\n", p.problem ? p.problem : "?");
      return 1;
    }
    count = doc.nodes.top - doc.nodes.start;
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&p);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %.3f\n", count, s);
  return 0;
}
