/*
 * Checks the address picking on events built in memory, with no network or files. A builder turns
 * pairs of segment type and JSON data into an event; the table feeds such events through the full
 * path, and the later tests cover the value reader and the log summary by themselves. Whole lists
 * are compared, so order, repeats and the limit are checked at once.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/moderation/qr_urls.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Lets a case write its event as a braced list of pairs. The type is passed on as given, so cases
// can try "IMAGE" too.
sdk::Event message(std::vector<std::pair<std::string, json>> segments) {
  sdk::Event ev;
  for (auto& [type, data] : segments) ev.Message.emplace_back(type, std::move(data));
  return ev;
}

// Each case gives the whole expected list. Of five distinct addresses four come back, since the
// fourth fills kQRMaxImageURLs and the loop stops; the text segment among them takes no place.
TEST(QRImageURLs, Table) {
  struct Case {
    const char* name;
    sdk::Event ev;
    Strings want;
  };
  const Case cases[] = {
      {"first four of five distinct",
       message({{"image", {{"url", "http://h/1"}}},
                {"image", {{"url", "http://h/2"}}},
                {"text", {{"url", "http://h/text"}}},
                {"image", {{"url", "http://h/3"}}},
                {"image", {{"url", "http://h/4"}}},
                {"image", {{"url", "http://h/5"}}}}),
       {"http://h/1", "http://h/2", "http://h/3", "http://h/4"}},
      {"repeats count once",
       message({{"image", {{"url", "http://h/1"}}},
                {"image", {{"image_url", "http://h/1"}}},
                {"image", {{"url", "http://h/2"}}}}),
       {"http://h/1", "http://h/2"}},
      {"key order, blanks skipped",
       message(
           {{"image", {{"path", "http://h/path"}, {"url", "  "}, {"src", "http://h/src"}, {"file", "http://h/file"}}}}),
       {"http://h/src"}},
      {"file, file_path and path come last and may hold the address",
       message({{"image", {{"file", "https://h/f"}, {"file_path", "http://h/fp"}, {"path", "http://h/p"}}},
                {"image", {{"file_path", " http://h/fp "}, {"path", "http://h/p"}}},
                {"image", {{"path", "http://h/p"}, {"sub_type", 0}}},
                {"image", {{"url", {{"path", "http://h/op"}}}}}}),
       {"https://h/f", "http://h/fp", "http://h/p", "http://h/op"}},
      {"a file name is no address",
       message({{"image", {{"file", "abc.image"}}},
                {"image", {{"path", "/tmp/qq/a.png"}}},
                {"image", {{"file", "file:///etc/passwd"}}}}),
       {}},
      {"a local file does not fall through to later keys",
       message({{"image", {{"file", "C:\\pics\\a.png"}, {"path", "http://h/p"}}}}),
       {}},
      {"object values and trimming",
       message({{"image", {{"url", {{"image_url", 5}, {"origin_url", " https://h/o?a=1&amp;b=2 "}}}}}}),
       {"https://h/o?a=1&b=2"}},
      {"numeric references", message({{"image", {{"url", "http://h/x?a=1&#38;b=&#x32;"}}}}), {"http://h/x?a=1&b=2"}},
      {"schemes in any case, hosts required",
       message({{"IMAGE", {{"url", "HTTPS://H/1"}}},
                {"image", {{"url", "ftp://h/2"}}},
                {"image", {{"url", "http:///3"}}},
                {"image", {{"url", "http://user@:80/4"}}},
                {"image", {{"url", "http://[::1]:8080/5"}}},
                {"image", {{"url", "//h/6"}}},
                {"image", {{"url", "http://h/7\n"}}},
                {"image", {{"url", 42}}}}),
       {"HTTPS://H/1", "http://[::1]:8080/5", "http://h/7"}},
      {"no image segments", message({{"text", {{"text", "http://h/1"}}}}), {}},
  };
  // The case name goes into the failure message, as all cases share this one line. EXPECT_EQ does
  // not stop the test, so one run shows each failing case.
  for (const Case& c : cases) EXPECT_EQ(qrImageURLs(c.ev), c.want) << c.name;
}

TEST(QRImageStringValue, Forms) {
  EXPECT_EQ(qrImageStringValue(json(" a ")), "a");
  // download_url is looked at before src and path, whatever order the object is written in, so "d"
  // wins over "p".
  EXPECT_EQ(qrImageStringValue(json{{"path", "p"}, {"src", " "}, {"download_url", "d"}}), "d");
  EXPECT_EQ(qrImageStringValue(json{{"path", "p"}, {"src", " "}}), "p");  // path comes last
  EXPECT_EQ(qrImageStringValue(json{{"file", "f"}}), "");  // file is not read inside objects
  // Numbers, arrays and null are neither text nor object and give an empty text; the text inside
  // the array is not looked for.
  EXPECT_EQ(qrImageStringValue(json(3)), "");
  EXPECT_EQ(qrImageStringValue(json::array({"a"})), "");
  EXPECT_EQ(qrImageStringValue(json()), "");
}

// "Image" counts as an image as well, the text segment does not. The key file occurs in both
// images but is listed once, and the keys come out in alphabetical order.
TEST(QRImageSegmentInfo, CountsAndSortedKeys) {
  const auto info = qrImageSegmentInfo(message({{"image", {{"file", "a.png"}, {"sub_type", 0}}},
                                                {"text", {{"text", "x"}}},
                                                {"Image", {{"file_size", "1"}, {"file", "b.png"}}}}));
  EXPECT_EQ(info.count, 2u);
  EXPECT_EQ(info.keys, (Strings{"file", "file_size", "sub_type"}));
}

}  // namespace
}  // namespace plugin::moderation
