// libFuzzer target for event payloads and the spool's stored form. Built by
// the fuzz build (make fuzz); every test run replays tests/fuzz/event.
// Checks: no crash on any input, valid UTF-8 out, and a parsed event survives
// the spool's encode/decode with its fields unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "sdk/event.h"
#include "sdk/event_spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sdk::EventSpool::Decode(text);

  auto ev = sdk::ParseEvent(text);
  if (!ev) return 0;
  (void)ev->Text();
  (void)ev->Mentions();
  (void)ev->HasReply();
  (void)ev->Raw.json();
  (void)ev->RequestExtra.json();
  if (!base::IsValidUTF8(ev->PostType) || !base::IsValidUTF8(ev->AltMessage) || !base::IsValidUTF8(ev->Raw.text())) {
    std::abort();
  }

  auto encoded = sdk::EventSpool::Encode({*ev});
  if (!encoded) return 0;
  auto decoded = sdk::EventSpool::Decode(*encoded);
  if (!decoded || decoded->size() != 1) std::abort();
  const sdk::Event& back = decoded->front();
  if (back.PostType != ev->PostType || back.SelfID != ev->SelfID || back.GroupID != ev->GroupID ||
      back.UserID != ev->UserID || back.OperatorID != ev->OperatorID || back.MsgSeq != ev->MsgSeq ||
      back.DurationSec != ev->DurationSec || back.Message.size() != ev->Message.size() ||
      back.Sender.UserID != ev->Sender.UserID || back.Text() != ev->Text()) {
    std::abort();
  }
  return 0;
}
