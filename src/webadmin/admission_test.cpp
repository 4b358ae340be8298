// The order of the console's places as a table of scripts: connections
// taken in, making progress, handled and ending, then a newcomer, and which
// of them give their places for it. Last, the README's paragraph against
// the limits the console runs with.
#include "webadmin/admission.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "webadmin/server.h"

namespace webadmin::internal {
namespace {

using std::chrono::milliseconds;

// The places' clock: ms milliseconds after an arbitrary start.
PlaceTime at(int ms) { return PlaceTime(std::chrono::hours(1000)) + milliseconds(ms); }

struct OrderCase {
  const char* name;
  // Steps in turn, a second apart unless timed: "+a" a is taken in (room
  // made for it as for any newcomer), "!a" a finds no room, "pa" a makes
  // progress, "ha" a's request is being handled, "-a" a's connection ends,
  // "=" the newcomers that waited are all in (EndShortage); "@1500" the
  // next steps happen at 1.5 s.
  std::vector<std::string> steps;
  size_t places;
  std::string closed;  // who gives a place to the newcomer, in turn
  bool newcomer_in;
};

TEST(Places, TheStalestGivesItsPlace) {
  const std::vector<OrderCase> cases = {
      {"below the total a newcomer takes a free place", {"+a", "+b"}, 3, "", true},
      {"at the total the one taken in first goes", {"+a", "+b", "+c"}, 3, "a", true},
      {"progress makes a connection the freshest", {"+a", "+b", "+c", "pa"}, 3, "b", true},
      {"progress again, in turn", {"+a", "+b", "+c", "@5000", "pb", "@6000", "pa"}, 3, "c", true},
      {"a connection whose request is handled never goes", {"+a", "+b", "+c", "ha"}, 3, "b", true},
      {"when every place is being handled the newcomer goes", {"+a", "+b", "ha", "hb"}, 2, "", false},
      {"a handler done makes it the freshest", {"+a", "+b", "+c", "ha", "hb", "pa"}, 3, "c", true},
      {"a connection that ended frees its place", {"+a", "+b", "+c", "-a"}, 3, "", true},
      {"a handled one that ended frees its place", {"+a", "+b", "+c", "hb", "-b"}, 3, "", true},
      {"places cut below those taken: the stalest go until the newcomer fits",
       {"+a", "+b", "+c", "@5000", "pa"},
       2,
       "bc",
       true},
      {"a connection closed for room stays closed: its progress changes nothing",
       {"+a", "+b", "+c", "+d", "pa", "ha", "pb"},
       3,
       "c",
       true},
      {"progress within a second of the last one counted changes nothing",
       {"@0", "+a", "@100", "+b", "@900", "pa", "+c"},
       3,
       "a",
       true},
      {"an accept counts a second ahead: progress within two seconds of it changes nothing",
       {"@0", "+a", "@100", "+b", "@1900", "pa", "+c"},
       3,
       "a",
       true},
      {"a second after the last one counted it counts", {"@0", "+a", "@100", "+b", "@2000", "pa", "+c"}, 3, "b",
       true},
      {"a newcomer is fresher than progress made within a second of its accept",
       {"+a", "+b", "@3500", "+o", "@4000", "pa", "pb"},
       3,
       "a",
       true},
      {"but not than a newcomer after it", {"+a", "@3500", "+o"}, 1, "ao", true},
      {"a handler done within a second comes back as fresh as its last progress counted",
       {"@0", "+a", "@100", "+b", "@200", "+c", "@500", "hb", "pb"},
       3,
       "a",
       true},
      // Every place handled: d finds no room, c's end frees a place, d
      // takes it.
      {"one taken in for a place freed while it waited is held", {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d"}, 3, "", false},
      {"held through its headers when they come within half a second",
       {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "@500", "pd", "@998"},
       3,
       "",
       false},
      {"back in the order after half a second without progress", {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "@600"}, 3, "d", true},
      {"and half a second after its headers", {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "@500", "pd", "@1000"}, 3, "d", true},
      {"its request being handled, it is handled as any", {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "@200", "pd", "hd", "@5000"}, 3, "", false},
      {"its first request handled puts it back in the order, as fresh as its accept",
       {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "@200", "pd", "hd", "pd", "@300", "pa", "pb"},
       3,
       "a",
       true},
      {"each place freed while newcomers wait holds one of them",
       {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "pa", "+e", "pb", "+f"},
       3,
       "",
       false},
      {"a place freed once the shortage ended holds nobody", {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "=", "pa", "+e"}, 3, "e", true},
      {"a place taken from a lapsed hold holds nobody", {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "!e", "@700", "+e"}, 3, "e", true},
      // a's handler done before d waited frees no place for d's shortage: e,
      // taking the lapsed d's place, is not held and goes for the newcomer.
      {"a place freed before a newcomer waited holds nobody",
       {"@0", "+a", "+b", "+c", "@100", "ha", "pa", "ha", "hb", "hc", "!d", "-c", "+d", "@700", "+e"},
       3,
       "e",
       true},
      // d's hold lapses at 0.6 s. Listed as its accept (counted ahead, 1.1 s)
      // it is fresher than a, back from its handler as its own accept (1 s);
      // listed as the lapse it would be the stalest.
      {"a lapsed hold goes back as fresh as its accept, not as its lapse",
       {"@0", "+a", "+b", "+c", "@100", "ha", "hb", "hc", "!d", "-c", "+d", "@200", "pa", "@700"},
       3,
       "a",
       true},
      {"the stalest, handled and back within a second, is still the stalest",
       {"@0", "+a", "@100", "+b", "@200", "+c", "@500", "ha", "pa"},
       3,
       "a",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Places places;
    std::map<char, std::unique_ptr<Place>> conns;
    std::map<const Place*, char> names;
    std::string closed;
    auto close = [&](Place* p) { closed += names.at(p); };
    int ms = 0;
    bool timed = false;
    for (const auto& step : c.steps) {
      if (step[0] == '@') {
        ms = std::stoi(step.substr(1));
        timed = true;
        continue;
      }
      if (!timed) ms += 1000;
      if (step == "=") {
        places.EndShortage();
        continue;
      }
      auto& p = conns[step[1]];
      if (!p) {
        p = std::make_unique<Place>();
        names[p.get()] = step[1];
      }
      switch (step[0]) {
        case '+':
          // Room as for 3 places, like the newcomer's.
          ASSERT_TRUE(places.Admit(p.get(), 3, at(ms), close)) << step;
          break;
        case '!': ASSERT_FALSE(places.Admit(p.get(), 3, at(ms), close)) << step; break;
        case 'p': places.Progress(p.get(), at(ms)); break;
        case 'h': places.Handling(p.get()); break;
        case '-': places.Leave(p.get()); break;
      }
    }
    closed.clear();
    Place newcomer;
    names[&newcomer] = 'n';
    const size_t before = places.Count();
    EXPECT_EQ(places.Admit(&newcomer, c.places, at(ms + 1), close), c.newcomer_in);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(places.Count(), before - closed.size() + (c.newcomer_in ? 1 : 0));
    for (char who : closed) EXPECT_TRUE(conns.at(who)->ClosedForRoom()) << who;
    EXPECT_FALSE(newcomer.ClosedForRoom());
  }
}

TEST(Places, EveryPlaceTakenIsWalkedStalestFirstThenTheHandled) {
  Places places;
  Place a, b, c, d;
  auto none = [](Place*) { FAIL() << "nobody goes below the total"; };
  int ms = 0;
  for (Place* p : {&a, &b, &c, &d}) ASSERT_TRUE(places.Admit(p, 10, at(ms += 300), none));
  places.Handling(&b);
  places.Progress(&a, at(ms += 2000));
  std::vector<const Place*> seen;
  places.ForEach([&](const Place* p) { seen.push_back(p); });
  EXPECT_EQ(seen, (std::vector<const Place*>{&c, &d, &a, &b}));
  EXPECT_EQ(places.Stalest(), &c);
  EXPECT_EQ(places.Count(), 4u);
  EXPECT_EQ(places.Handled(), 1u);
  places.Leave(&b);
  places.Leave(&c);
  places.Leave(&d);
  EXPECT_EQ(places.Count(), 1u);
  EXPECT_EQ(places.Handled(), 0u);
  EXPECT_EQ(places.Stalest(), &a);
  places.Leave(&a);
  EXPECT_EQ(places.Stalest(), nullptr);
}

// A storm of requests on every place, each answered at once, cannot make
// any place fresher than a newcomer that waits half a second before it
// sends: its accept counts a second ahead, so every place of the storm
// goes before it, and only newcomers after it can close it.
TEST(Places, AStormOfRequestsKeepsNoPlaceFresherThanItsCredit) {
  constexpr int kPlaces = 1000;
  Places places;
  std::vector<std::unique_ptr<Place>> storm;
  size_t gone = 0;
  auto close = [&](Place*) { ++gone; };
  for (int i = 0; i < kPlaces - 1; ++i) {
    storm.push_back(std::make_unique<Place>());
    ASSERT_TRUE(places.Admit(storm.back().get(), kPlaces, at(i), close));
  }
  // Each asks again every millisecond for 3 s: a thousand requests each.
  for (int ms = 1000; ms < 4000; ++ms) {
    for (auto& p : storm) places.Progress(p.get(), at(ms));
  }
  Place op;
  ASSERT_TRUE(places.Admit(&op, kPlaces, at(4000), close));
  for (int ms = 4000; ms < 4500; ++ms) {
    for (auto& p : storm) places.Progress(p.get(), at(ms));
  }
  // Half a second later: newcomers close the stalest one by one.
  std::vector<std::unique_ptr<Place>> newcomers;
  while (!op.ClosedForRoom()) {
    newcomers.push_back(std::make_unique<Place>());
    ASSERT_TRUE(places.Admit(newcomers.back().get(), kPlaces, at(4500), close));
  }
  EXPECT_EQ(newcomers.size(), static_cast<size_t>(kPlaces)) << "newcomers before the operator's place went";
  EXPECT_EQ(gone, newcomers.size());
}

TEST(Places, HalfTheOpenFileLimitAtMost) {
  struct Case {
    size_t max;
    uint64_t open_files;
    size_t want;
  };
  for (const auto& c : std::vector<Case>{
           {4096, 20000, 4096}, {4096, 1024, 512}, {4096, 97, 48}, {4096, 1, 1}, {4096, UINT64_MAX, 4096}}) {
    EXPECT_EQ(PlacesInForce(c.max, c.open_files), c.want) << c.open_files;
  }
}

std::string secs(std::chrono::milliseconds d) {
  std::string out = std::to_string(d.count() / 1000);
  if (const auto tenths = d.count() % 1000 / 100; tenths != 0) out += "." + std::to_string(tenths);
  return out + " s";
}

// The README's paragraph on the console's connections, from the limits.
std::string consoleParagraph(const HttpLimits& l) {
  const auto n = [](size_t v) { return std::to_string(v); };
  return "The console holds at most " + n(l.max_connections) +
         " connections (half of the program's open-file limit when that is lower) and takes every new one in at "
         "once; its listen queue is " +
         n(static_cast<size_t>(l.backlog)) + " long. A request has " + secs(l.header) +
         " for its headers (the first from the accept; a later one from when the server turns to it: its first "
         "byte, or the end of the reply before it when it was sent behind that one) and " +
         secs(l.request) + " in all (body at most " + n(l.max_body_bytes >> 20) +
         " MiB); its method, target and header fields hold at most " + n(l.max_header_bytes / 1024) +
         " KiB together, in at most " + n(l.max_header_fields) +
         " fields, and beyond either it is answered 431 at once and closed when its time for headers is up."
         " A kept-alive connection waits " +
         secs(l.idle) + " for its next request and ends after " + n(l.max_requests_per_connection) +
         " requests or " +
         n(static_cast<size_t>(std::chrono::duration_cast<std::chrono::minutes>(l.connection_lifetime).count())) +
         " minutes. Replies go out one at a time per connection, each with " + secs(l.reply) +
         " from the end of its request's headers (an update's install, which may run longer, from when its "
         "reply is ready) for its client to take it; bytes of a reply still not taken "
         "when its time is up are dropped with a reset, also after the server has closed its side, and until "
         "then a connection that is done keeps its place. Each connection's kernel send buffer is fixed at " +
         n(static_cast<size_t>(l.send_buffer_bytes) / 1024) +
         " KiB. Past the total a new connection closes the stalest one at once, whatever it is doing: the one "
         "that has gone longest without progress. Progress is its accept, the whole headers of a request, its "
         "request's handler done and the end of a reply, counted at most once every " +
         secs(l.progress_credit) +
         " for each connection; a trickle of bytes is not progress. The accept counts " +
         secs(l.progress_credit) +
         " ahead, so a new connection is fresher than every other that made progress before it or within its "
         "first " +
         secs(l.progress_credit) +
         ": only newcomers after it can make it the stalest. One that asks as fast as it is answered is no fresher "
         "than one that asks every " +
         secs(l.progress_credit) +
         ". A connection whose whole request is being handled is never closed for room, nor is one held (below). "
         "When every one is handled or held, a new one waits to be taken in until a handler is done, a hold "
         "lapses or a connection ends. Each place freed while newcomers wait holds one of them out of the order "
         "(the one that waited first, then those behind it in the listen queue until the queue is empty, a burst "
         "of accepts ends or an accept fails), so that a newcomer after it waits for the next place rather than "
         "close it, "
         "for as long as it makes progress: its whole headers within " +
         secs(l.progress_credit / 2) + " and its whole request within " + secs(l.progress_credit / 2) +
         " of them. One that does not goes back into the order as fresh as its accept.";
}

std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(Readme, SaysTheConsoleLimitsInUse) {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const size_t start = text.find("The console holds at most ");
  ASSERT_NE(start, std::string::npos);
  const size_t end = text.find("\n\n", start);
  // What the console's Server hands its listener, not the listener's defaults.
  const std::string want = consoleParagraph(ConsoleHttpLimits(Timeouts{}, nullptr));
  EXPECT_EQ(squeezed(text.substr(start, end - start)), want) << "the README's paragraph should read:\n" << want;
}

}  // namespace
}  // namespace webadmin::internal
