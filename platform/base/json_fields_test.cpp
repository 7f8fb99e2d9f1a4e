/*
 * Runs JSON texts through the field reader and compares the resulting records and the exact error
 * messages. Record has a field for each kind of read, and its DecodeFields chains them, so one
 * decoder serves both the good and the faulty documents. Decode parses the text first and then
 * builds a fresh Record, which means a failure can come from either step. The later tests call the
 * reader and the document functions directly, to see partly filled records and documents that are
 * lists.
 */
#include "platform/base/json_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.h"

namespace tavren::base {
namespace {

struct Item {
  std::string Name;
  uint16_t Port = 0;
};
// Has to sit in the same namespace as Item, because ReadValue finds it by argument lookup. The
// same holds for Record's decoder below.
void DecodeFields(JSONFields& f, Item& v) { f.Read("name", v.Name).Read("port", v.Port); }

// One field of every kind the reader knows.
struct Record {
  std::string Text;
  bool Switch = false;
  // Three states: unset, false and true. A plain bool could not tell an absent key from false.
  std::optional<bool> Maybe;
  int Small = 0;
  int64_t Big = 0;
  uint16_t Port = 0;
  double Weight = 0;
  std::vector<std::string> Texts;
  std::vector<int64_t> Ids;
  std::vector<Item> Items;
  std::optional<Item> Extra;
  // Starts as JSON null, which is how the test recognises a map that was never written.
  nlohmann::json Map;
  nlohmann::json Raw;
  std::string Inner;
  bool HasExtra = false;
};
// The order of the chain matters to the tests: a fault in "small" stops "port" and "texts" but
// comes too late to affect "text".
void DecodeFields(JSONFields& f, Record& v) {
  f.Read("text", v.Text)
      .Read("switch", v.Switch)
      .Read("maybe", v.Maybe)
      .Read("small", v.Small)
      .Read("big", v.Big)
      .Read("port", v.Port)
      .Read("weight", v.Weight)
      .ReadAtMost("texts", v.Texts, 3)
      .Read("ids", v.Ids)
      .Read("items", v.Items)
      .Read("extra", v.Extra)
      .Object("map", v.Map)
      .Any("raw", v.Raw)
      .Nested("inner", [&](JSONFields& in) { in.Read("name", v.Inner); });
  // Asked after the chain on purpose: Has looks at the key itself and answers even when an earlier
  // read has failed.
  v.HasExtra = f.Has("extra");
}

// Returns only the error on a fault; the partly filled record is dropped.
Result<Record> Decode(const std::string& text) {
  auto doc = ParseJSON(text);
  if (!doc.ok()) return doc.error();
  return DecodeJSON<Record>(*doc, "record");
}

TEST(JSONFields, ReadsEveryKindAndLeavesAbsentAndNullAlone) {
  // Values sit on the edges of their types: the lowest int and int64, the highest uint16 and
  // int64. Three texts exactly meet the limit of 3, weight is a whole number read into a double,
  // and the unknown key must cause no fault.
  auto r = Decode(R"({"text":"t","switch":true,"maybe":false,"small":-2147483648,"big":-9223372036854775808,
      "port":65535,"weight":2,"texts":["a","b","c"],"ids":[9223372036854775807,-1],
      "items":[{"name":"x","port":1},{"port":2}],"extra":{"name":"e"},"map":{"k":[1]},"raw":[true],
      "inner":{"name":"i"},"unknown":{"deep":[1,2]}})");
  // Asserted, not just expected, because the lines below reach into the record.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "t");
  EXPECT_TRUE(r->Switch);
  // Compares with a set optional holding false, so an unset one would fail.
  EXPECT_EQ(r->Maybe, std::optional<bool>(false));
  EXPECT_EQ(r->Small, INT32_MIN);
  EXPECT_EQ(r->Big, INT64_MIN);
  EXPECT_EQ(r->Port, 65535);
  EXPECT_EQ(r->Weight, 2.0);
  EXPECT_EQ(r->Texts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r->Ids, (std::vector<int64_t>{INT64_MAX, -1}));
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[1].Port, 2);
  ASSERT_TRUE(r->Extra);
  EXPECT_EQ(r->Extra->Name, "e");
  EXPECT_TRUE(r->HasExtra);
  EXPECT_EQ(r->Map, (nlohmann::json{{"k", {1}}}));
  EXPECT_EQ(r->Raw, nlohmann::json::array({true}));
  EXPECT_EQ(r->Inner, "i");

  // Null behaves like a missing key here, even for the list and the nested object, whose types
  // would otherwise refuse it.
  auto empty = Decode(R"({"text":null,"maybe":null,"items":null,"extra":null,"map":null,"inner":null})");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->Text, "");
  EXPECT_FALSE(empty->Maybe);
  EXPECT_FALSE(empty->Extra);
  EXPECT_FALSE(empty->HasExtra);
  EXPECT_TRUE(empty->Map.is_null());
}

// Each rule's fault, with the message that names the place and what was wrong.
TEST(JSONFields, FaultsNameTheFieldAndWhatWasWrong) {
  // Pairs a document with its full message. Out-of-range numbers are one past the edge, such as
  // 2147483648 for int and 65536 for uint16, and the message quotes them; a wrong kind is named by
  // its type only. The four texts exceed the limit of 3, so the count is reported and not an item.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // clang-format off
      {R"([1])", "json: cannot unmarshal array into record of type object"},
      {R"("x")", "json: cannot unmarshal string into record of type object"},
      {R"({"text":1})", "json: cannot unmarshal number into field text of type string"},
      {R"({"switch":"true"})", "json: cannot unmarshal string into field switch of type bool"},
      {R"({"maybe":0})", "json: cannot unmarshal number into field maybe of type bool"},
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into field small of type int"},
      {R"({"small":1.5})", "json: cannot unmarshal number 1.5 into field small of type int"},
      {R"({"big":1e3})", "json: cannot unmarshal number 1000.0 into field big of type int64"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field big of type int64"},
      {R"({"big":true})", "json: cannot unmarshal bool into field big of type int64"},
      {R"({"port":65536})", "json: cannot unmarshal number 65536 into field port of type uint16"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into field port of type uint16"},
      {R"({"weight":"1"})", "json: cannot unmarshal string into field weight of type float64"},
      {R"({"texts":"a"})", "json: cannot unmarshal string into field texts of type []string"},
      {R"({"texts":["a",null]})", "json: cannot unmarshal null into field texts[1] of type string"},
      {R"({"texts":["a","b","c","d"]})", "json: field texts holds more than 3 items"},
      {R"({"ids":[1,"2"]})", "json: cannot unmarshal string into field ids[1] of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type []object"},
      {R"({"items":[{"port":1},[]]})", "json: cannot unmarshal array into field items[1] of type object"},
      {R"({"items":[{},{"port":99999}]})", "json: cannot unmarshal number 99999 into field items[1].port of type uint16"},
      {R"({"extra":{"name":false}})", "json: cannot unmarshal bool into field extra.name of type string"},
      {R"({"map":[]})", "json: cannot unmarshal array into field map of type object"},
      {R"({"inner":{"name":[]}})", "json: cannot unmarshal array into field inner.name of type string"},
      {R"({"inner":3})", "json: cannot unmarshal number into field inner of type object"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compares the whole text, so any change to the wording or the path format shows up here.
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid)) << c.text;
  }
}

// The first fault wins; what was read before it stays, nothing after it is read.
TEST(JSONFields, FirstFaultWinsAndKeepsWhatCameBefore) {
  // Three fields are wrong or come after a wrong one; only "small", the first in the decoder's
  // order, may be reported.
  auto doc = ParseJSON(R"({"text":"kept","small":"bad","port":"worse","texts":["never"]})");
  ASSERT_TRUE(doc.ok());
  Record r;
  // Decodes into an existing record, since DecodeJSON would return the error alone and hide what
  // had been read.
  Error err = DecodeJSONInto(*doc, r, "record");
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into field small of type int");
  EXPECT_EQ(r.Text, "kept");
  EXPECT_TRUE(r.Texts.empty());

  // A second reader over the same document, which has to outlive it. The fault is recorded before
  // any read, so even the well-typed "text" is left unread.
  JSONFields f(*doc, JSONFields::Place::Document("record"));
  f.Fail(Error::New("not allowed"));
  std::string text;
  f.Read("text", text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(f.error().message(), "not allowed");
}

TEST(JSONFields, DocumentsThatAreLists) {
  // The item path begins with the document's name, and the fault in the second item discards the
  // whole list.
  auto list = DecodeJSON<std::vector<Item>>(nlohmann::json::parse(R"([{"name":"a"},{"port":"x"}])"), "data");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "json: cannot unmarshal string into field data[1].port of type uint16");
  // The fault is the document itself, so the message has no "field" in front of the name.
  EXPECT_EQ(DecodeJSON<std::vector<Item>>(nlohmann::json::object(), "data").error().message(),
            "json: cannot unmarshal object into data of type []object");
  // A null document is refused, unlike a null field, which is skipped.
  EXPECT_EQ(DecodeJSON<Item>(nlohmann::json(), "data").error().message(),
            "json: cannot unmarshal null into data of type object");
}

}  // namespace
}  // namespace tavren::base
