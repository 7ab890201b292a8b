// Replays a seed corpus through a fuzz target when the build has no fuzzer:
// every file named on the command line, and every file of every directory
// named there, is passed to LLVMFuzzerTestOneInput once, in name order. A
// target that finds a fault aborts, so the replay fails like the fuzzer
// would. A replay that finds no input at all fails too: an empty corpus
// would otherwise pass without testing anything.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that does not exist is passed over: a target may have no committed
// regression seeds yet.
void collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!is_dir(path)) {
    files->push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n[0] == '.') continue;
    names.push_back(path + "/" + n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (!is_dir(n)) files->push_back(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) collect(argv[i], &files);
  size_t bytes = 0;
  int n = 0;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 1;
    }
    std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that a read past its end is
    // caught by the address sanitizer as it would be under the fuzzer.
    std::vector<uint8_t> data(buf.begin(), buf.end());
    fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), data.size());
    LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    bytes += data.size();
    n++;
  }
  if (n == 0) {
    fprintf(stderr, "replay: no input found\n");
    return 1;
  }
  fprintf(stderr, "replay: %d inputs, %zu bytes, no finding\n", n, bytes);
  return 0;
}
