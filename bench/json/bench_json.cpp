// Prints what reading one large JSON object costs as its member count grows: a relay list whose
// Regions object has N members (null regions, the smallest a server can send), and a document
// that repeats N/2 member names twice. A reader that costs the same per member shows times that
// grow like N; one that scans the object per member shows times that grow like N².
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "tunnelnet/derp/derpmap.h"

using namespace std::chrono;

namespace {

std::string relayListOfNulls(std::size_t members) {
  std::string text = R"({"Regions":{)";
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) text += ',';
    text += '"' + std::to_string(i + 1) + R"(":null)";
  }
  return text + "}}";
}

// Every name twice: the second half repeats the first, so each later member replaces an earlier.
std::string repeatedNames(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) text += ',';
    text += "\"k" + std::to_string(i % (members / 2)) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// The median of three runs; one run for the largest documents, which take long when quadratic.
template <typename Parse>
double medianMilliseconds(const std::string& text, Parse parse, int count) {
  std::vector<double> runs;
  for (int r = 0; r < count; ++r) {
    auto start = steady_clock::now();
    if (!parse(text)) std::abort();
    runs.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  auto relayList = [](const std::string& t) { return velon::tunnelnet::derp::parseRelayList(t).has_value(); };
  auto document = [](const std::string& t) { return velon::parseJson(t).has_value(); };
  for (std::size_t members : {std::size_t{4096}, std::size_t{16384}, std::size_t{65536}}) {
    int count = members > 16384 ? 1 : 3;
    std::string list = relayListOfNulls(members);
    double listMs = medianMilliseconds(list, relayList, count);
    std::string repeated = repeatedNames(members);
    double repeatedMs = medianMilliseconds(repeated, document, count);
    std::printf("%7zu members: relay list (%4zu KB) %9.1f ms; repeated names (%4zu KB) %9.1f ms\n", members,
                list.size() / 1024, listMs, repeated.size() / 1024, repeatedMs);
  }
}
