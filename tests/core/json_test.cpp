#include <gtest/gtest.h>

#include <cmath>

#include "core/record.hpp"

namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
};
struct Outer {
  std::string Type;
  int64_t Height = 0;
  uint64_t Nonce = 0;
  double Work = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::optional<Inner> One;
  std::vector<Inner> Many;
  std::string Opt;
};

}  // namespace

template <>
struct kiv::json::Schema<Inner> {
  static constexpr auto fields = std::make_tuple(field("name", &Inner::Name), field("n", &Inner::N));
};
template <>
struct kiv::json::Schema<Outer> {
  static constexpr auto fields = std::make_tuple(
      field("type", &Outer::Type), field("height", &Outer::Height, Omit::Empty),
      field("nonce", &Outer::Nonce, Omit::Empty), field("work", &Outer::Work, Omit::Empty),
      field("flag", &Outer::Flag), field("list", &Outer::List), field("one", &Outer::One, Omit::Empty),
      field("many", &Outer::Many, Omit::Empty), field("opt", &Outer::Opt, Omit::Empty));
};

using namespace kiv::json;

TEST(JsonNumbers, WrittenFormTable) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {20, "20"},           {0, "0"},         {0.5, "0.5"},        {0.0001, "0.0001"},
      {1e-6, "0.000001"},   {1e-7, "1e-7"},   {1.5e-7, "1.5e-7"},  {1e21, "1e+21"},
      {1e20, "100000000000000000000"},        {123456.789, "123456.789"},
      {-2.5, "-2.5"},       {1048576, "1048576"}, {0.1 + 0.2, "0.30000000000000004"},
      {1.234e-10, "1.234e-10"}, {5e300, "5e+300"},
  };
  for (auto& c : cases) {
    std::string out;
    appendDouble(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(JsonStrings, Escapes) {
  std::string out;
  appendString(out, "a<b>&\"\\\n\t\x01 é\xe2\x80\xa8");
  EXPECT_EQ(out, "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\t\\u0001 é\\u2028\"");
  out.clear();
  appendString(out, std::string("\xff", 1));
  EXPECT_EQ(out, "\"\\ufffd\"");
}

TEST(JsonRecord, EncodeOmitsEmptyAndWritesAbsentListsAsNull) {
  Outer o;
  o.Type = "ping";
  o.Nonce = 1;
  EXPECT_EQ(encode(o).value(), R"({"type":"ping","nonce":1,"flag":false,"list":null})");
  o.Height = -1;
  o.List = {"a"};
  o.One = Inner{"x", 0};
  EXPECT_EQ(encode(o).value(),
            R"({"type":"ping","height":-1,"nonce":1,"flag":false,"list":["a"],"one":{"name":"x","n":0}})");
}

TEST(JsonRecord, DecodeRules) {
  auto r = decode<Outer>(R"({"TYPE":"x","type":"y","extra":{"a":[1,2]},"height":null,"list":null,"Many":[{"NAME":"q","n":3}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Type, "y");
  EXPECT_EQ(r->Height, 0);
  ASSERT_EQ(r->Many.size(), 1u);
  EXPECT_EQ(r->Many[0].Name, "q");
  EXPECT_EQ(r->Many[0].N, 3);
}

TEST(JsonRecord, WrongKindsFailTheRecord) {
  const char* bad[] = {
      R"({"height":"1"})", R"({"height":1.5})", R"({"height":1e3})", R"({"nonce":-1})",
      R"({"nonce":0.5})",  R"({"type":3})",     R"({"flag":"true"})", R"({"list":"a"})",
      R"({"one":[]})",     R"({"many":[1]})",   R"([1])",             R"({"height":1)",
      R"({"height":18446744073709551615})",   "",
  };
  for (const char* t : bad) EXPECT_FALSE(decode<Outer>(t).ok()) << t;
  EXPECT_TRUE(decode<Outer>(R"({"nonce":18446744073709551615,"work":1e308})").ok());
}

TEST(JsonRecord, DecodeFirstReadsOnlyTheFirstValue) {
  auto r = decodeFirst<Outer>(R"( {"type":"a"} garbage)");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Type, "a");
  EXPECT_FALSE(decode<Outer>(R"({"type":"a"} garbage)").ok());
  EXPECT_FALSE(decodeFirst<Outer>(R"({"type":"a")").ok());
}

TEST(JsonWriter, IndentedForm) {
  Writer w(2);
  w.beginArray();
  w.string("a:1");
  w.string("b:2");
  w.endArray();
  EXPECT_EQ(w.str(), "[\n  \"a:1\",\n  \"b:2\"\n]");
  Writer e(2);
  e.beginArray();
  e.endArray();
  EXPECT_EQ(e.str(), "[]");
}
