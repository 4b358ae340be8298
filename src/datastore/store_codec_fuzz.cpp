// libFuzzer target for the data file's decoder: the input is the text of the
// file. Built by the fuzz build (make fuzz); every test run replays
// tests/fuzz/data_file.
// Checks: no crash at any nesting or shape; a document that decodes also
// encodes (every later save would otherwise fail), and its encoded form
// decodes again to a document that encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datastore/store_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  datastore::State state;
  if (!datastore::internal::decodeState(text, state)) return 0;
  auto encoded = datastore::internal::encodeState(state);
  if (!encoded) std::abort();
  datastore::State again;
  if (!datastore::internal::decodeState(*encoded, again)) std::abort();
  auto twice = datastore::internal::encodeState(again);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}
