/*
 * Turns a pairing session into JSON and back, writing the expiry in local time. The zone offset is
 * found by breaking the instant into local calendar fields, counting those as if they were UTC,
 * and subtracting the real time.
 */
#include "pairing/session.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace velon::pairing {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before. 1970-01-01 becomes year 1969, era 4, day 135080 of the
  // era, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds east of UTC in this computer's zone at t; 0 when the zone cannot be read.
std::int64_t localOffsetSeconds(Time t) {
  std::time_t seconds = static_cast<std::time_t>(t.unixSeconds());
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &seconds) != 0) return 0;
#else
  if (localtime_r(&seconds, &local) == nullptr) return 0;
#endif
  // Counting whole dates keeps the offset right across midnight: 23:30 UTC read as 00:30 the next
  // day gives 3600.
  std::int64_t asUtc = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                     static_cast<unsigned>(local.tm_mday)) *
                           86400 +
                       local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return asUtc - t.unixSeconds();
}

}  // namespace

std::string formatLocalRfc3339(Time t) {
  std::int64_t offset = localOffsetSeconds(t);
  // Shifting the instant makes the UTC formatter print local clock time; the zone is corrected
  // below. An offset of -12600 is 210 minutes, written "-03:30".
  std::string text = formatRfc3339(t + std::chrono::seconds(offset));
  if (offset == 0) return text;
  std::int64_t minutes = std::llabs(offset) / 60;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  text.back() = zone[0];  // the "Z"
  text += zone + 1;
  return text;
}

Json sessionToJson(const Session& session) {
  Json json = Json::object();
  json["uri"] = session.uri;
  json["expiresAt"] = formatLocalRfc3339(session.expiresAt);
  return json;
}

Result<Session> sessionFromJson(const Json& json) {
  Session session;
  // JSON null gives an empty session, not an error.
  if (json.is_null()) return session;
  VELON_TRY(expectObject(json, "session"));
  VELON_TRY(readMember(json, "uri", session.uri));
  VELON_TRY(readMember(json, "expiresAt", session.expiresAt));
  return session;
}

}  // namespace velon::pairing
