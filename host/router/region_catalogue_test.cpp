#include "host/router/region_catalogue.h"

#include <gtest/gtest.h>

namespace {

using khv::router::normalizeCityName;

struct Case {
  const char* input;
  const char* key;
};

TEST(NormalizeCityName, EveryKeyAndAliasGivesItsKey) {
  const Case cases[] = {
      {"stockholm", "stockholm"},     {"sweden", "stockholm"},
      {"boydton", "boydton"},         {"virginia", "boydton"},
      {"washington", "washington"},   {"chicago", "chicago"},
      {"illinois", "chicago"},        {"des moines", "des moines"},
      {"iowa", "des moines"},         {"san antonio", "san antonio"},
      {"texas", "san antonio"},       {"san jose", "san jose"},
      {"california", "san jose"},     {"cali", "san jose"},
      {"los angeles", "los angeles"}, {"la", "los angeles"},
      {"cheyenne", "cheyenne"},       {"wyoming", "cheyenne"},
      {"amsterdam", "amsterdam"},     {"netherlands", "amsterdam"},
      {"dublin", "dublin"},           {"ireland", "dublin"},
      {"london", "london"},           {"united kingdom", "london"},
      {"paris", "paris"},             {"france", "paris"},
      {"campinas", "campinas"},       {"brazil", "campinas"},
      {"frankfurt", "frankfurt"},     {"germany", "frankfurt"},
      {"dallas", "dallas"},           {"hong kong", "hong kong"},
      {"hongkong", "hong kong"},      {"pune", "pune"},
      {"seoul", "seoul"},             {"singapore", "singapore"},
      {"tokyo", "tokyo"},             {"johannesburg", "johannesburg"},
      {"melbourne", "melbourne"},     {"sydney", "sydney"},
      {"dubai", "dubai"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCityName(c.input), c.key) << c.input;
}

TEST(NormalizeCityName, EdgeCases) {
  const Case cases[] = {
      {"", ""},
      {"Any Region", ""},
      {"ANY", ""},
      {"No Preference", ""},
      {"any region ", "any region "},  // not one of the three whole texts, no key inside
      {"Stockholm", "stockholm"},
      {"STOCKHOLM", "stockholm"},
      {"Sweden", "stockholm"},
      {" London ", "london"},
      {"Frankfurt am Main", "frankfurt"},
      {"Washington Dulles", "washington"},
      {"Virginia", "boydton"},
      {"West Virginia", "west virginia"},
      {"Texas", "san antonio"},
      {"Cali", "san jose"},
      {"LA", "los angeles"},
      {"Las Vegas", "las vegas"},
      {"Hong Kong", "hong kong"},
      {"HongKong", "hong kong"},
      {"Hong Kong SAR", "hong kong sar"},
      {"Hong Kong ", "hong kong "},
      {"Z\xC3\xBCrich", "z\xC3\xBCrich"},
      {"\xC3\x9C" "BERLINGEN", "\xC3\x9C" "berlingen"},  // multi-byte letters stay as they are
      {"United States", "united states"},
      {"london to paris", "london"},     // the earlier row wins
      {"New Paris, Texas", "paris"},     // aliases match whole texts only
      {"Great Sydney", "sydney"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCityName(c.input), c.key) << '"' << c.input << '"';
}

}  // namespace
