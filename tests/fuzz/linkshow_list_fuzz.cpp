// Fuzz target: linkshow's listing of whatever LinkConfigList the controller
// may send (the input is the serialized reply).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "control.pb.h"
#include "linkshow_list.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Replies with text that is not UTF-8 are refused; the library need not
  // say so on every run.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro4::rpc::LinkConfigList list;
  if (!list.ParseFromArray(data, static_cast<int>(size))) return 0;
  std::ostringstream os;
  writeStreamList(os, list);
  const std::string out = os.str();
  const std::string head = list.items_size() > 0 ? "=> Stream(s):\n" : "<none>\n";
  if (out.compare(0, head.size(), head) != 0 || out.back() != '\n') {
    std::fprintf(stderr, "linkshow_list_fuzz: listing without its head or last newline\n");
    std::abort();
  }
  return 0;
}
