// Contact edits through the dispatcher on a real store: each route stores one phone action
// for the chosen phone with its args written exactly (keys in order, no member checked),
// answers with that action's id, and with no phone stores nothing.
#include "desktop/web/web_contact_edits.hpp"

#include <gtest/gtest.h>

#include "desktop/web/tests/act_fixture.hpp"

namespace {

using namespace velmo_act_test;

// Both phones are linked before each test, so a test about having none has to delete them itself.
class ContactEdits : public PhoneRoutes {
protected:
    void SetUp() override {
        PhoneRoutes::SetUp();
        link_both();
    }
    // The one stored action as device|kind|args|state|.
    std::string acts() { return dump("SELECT device,kind,args,state FROM sync_acts ORDER BY ts,id"); }
    // The id of the one stored action.
    std::string act_id() {
        const std::string row = dump("SELECT id FROM sync_acts");
        return row.size() > 2 ? row.substr(0, row.size() - 2) : row;
    }
};

// One request and the action it must store. The name also becomes part of the gtest name, so it
// has to be unique and made of letters, digits or underscores.
struct Edit {
    const char* name;
    const char* path;
    Json body;  // null: no body at all
    const char* kind;
    const char* args;
};

// Fallbacks differ by member. An id, name or company that is missing or not a text becomes "",
// while " Ann " keeps its spaces. phones, emails and ids become [] when missing but are copied
// when present, so a null stays null. on is false for JSON false alone: the text "false" and null
// still give true. Members the action does not use, such as name in a delete, are left out.
const Edit kEdits[] = {
    {"SaveWithOnlyAName", "/api/contacts/save", {{"name", "Ann"}}, "contact.save",
     R"({"company":"","emails":[],"id":"","name":"Ann","phones":[]})"},
    {"SaveWithNumericId", "/api/contacts/save", {{"id", 7}, {"name", "Ann"}}, "contact.save",
     R"({"company":"","emails":[],"id":"","name":"Ann","phones":[]})"},
    // The lists are copied whatever they hold; texts of the wrong type are empty.
    {"SaveCopiesTheLists", "/api/contacts/save",
     {{"id", "c9"}, {"name", " Ann "}, {"company", 5}, {"phones", {"+1 555 0100", 3}}, {"emails", nullptr}},
     "contact.save", R"({"company":"","emails":null,"id":"c9","name":" Ann ","phones":["+1 555 0100",3]})"},
    {"SaveWithNoBody", "/api/contacts/save", nullptr, "contact.save",
     R"({"company":"","emails":[],"id":"","name":"","phones":[]})"},
    {"StarWithoutOn", "/api/contacts/star", {{"id", "c1"}}, "contact.star", R"({"id":"c1","on":true})"},
    {"StarWithOnOne", "/api/contacts/star", {{"id", "c1"}, {"on", 1}}, "contact.star", R"({"id":"c1","on":true})"},
    {"StarWithOnTrue", "/api/contacts/star", {{"id", "c1"}, {"on", true}}, "contact.star", R"({"id":"c1","on":true})"},
    {"StarWithOnFalseText", "/api/contacts/star", {{"id", "c1"}, {"on", "false"}}, "contact.star",
     R"({"id":"c1","on":true})"},
    {"StarWithOnNull", "/api/contacts/star", {{"id", "c1"}, {"on", nullptr}}, "contact.star", R"({"id":"c1","on":true})"},
    {"StarWithOnFalse", "/api/contacts/star", {{"id", "c1"}, {"on", false}}, "contact.star", R"({"id":"c1","on":false})"},
    {"MergeIdsAsText", "/api/contacts/merge", {{"ids", "c1,c2"}}, "contact.merge", R"({"ids":"c1,c2"})"},
    {"MergeIdsInOrder", "/api/contacts/merge", {{"ids", {"c2", "c1", 4}}}, "contact.merge", R"({"ids":["c2","c1",4]})"},
    {"MergeWithoutIds", "/api/contacts/merge", Json::object(), "contact.merge", R"({"ids":[]})"},
    {"DeleteWithNoBody", "/api/contacts/delete", nullptr, "contact.delete", R"({"id":""})"},
    {"DeleteById", "/api/contacts/delete", {{"id", "c3"}, {"name", "x"}}, "contact.delete", R"({"id":"c3"})"},
};

// Each row of the table runs as a test of its own, with SetUp() before it, so act_id() can count
// on finding one action.
class EachEdit : public ContactEdits, public ::testing::WithParamInterface<Edit> {};

TEST_P(EachEdit, StoresOneActionAndAnswersItsId) {
    const Edit& e = GetParam();
    const uint64_t before = counter();
    Answer a = post(e.path, e.body);
    ASSERT_EQ(a.status, 200) << a.body;
    // This test chooses no phone, and the action goes to kPhoneA, the older of the two linked
    // ones. The args are compared as text, so a change in key order fails too, even where the JSON
    // means the same.
    EXPECT_EQ(acts(), std::string(kPhoneA) + "|" + e.kind + "|" + e.args + "|waiting|\n");
    EXPECT_EQ(a.body, (Json{{"ok", true}, {"act", act_id()}}));
    EXPECT_GT(counter(), before);
}

INSTANTIATE_TEST_SUITE_P(Routes, EachEdit, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContactEdits, GoesToThePhoneTheRequestNames) {
    web::current_phone() = kPhoneB;
    Answer a = post("/api/contacts/delete", {{"id", "c3"}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(dump("SELECT device,id FROM sync_acts"), std::string(kPhoneB) + "|" + a.body["act"].get<std::string>() + "|\n");
    // A phone that is not linked falls back to the oldest linked one.
    web::current_phone() = kGone;
    Answer b = post("/api/contacts/star", {{"id", "c3"}});
    ASSERT_EQ(b.status, 200);
    EXPECT_NE(a.body["act"], b.body["act"]);
    // Two actions are stored by now, so the row is looked up by the answer's id instead of dumping
    // the table.
    EXPECT_EQ(dump("SELECT device FROM sync_acts WHERE id='" + b.body["act"].get<std::string>() + "'"),
              std::string(kPhoneA) + "|\n");
}

TEST_F(ContactEdits, WithoutPhoneNothingIsStored) {
    exec("DELETE FROM sync_peers");
    const uint64_t before = counter();
    for (const char* path : {"/api/contacts/save", "/api/contacts/star", "/api/contacts/merge", "/api/contacts/delete"}) {
        // One body serves the four routes. None of them refuses a body for its members, so the 400
        // can come from the missing phone alone.
        Answer a = post(path, {{"id", "c1"}, {"name", "Ann"}});
        EXPECT_EQ(a.status, 400) << path;
        EXPECT_EQ(a.body, (Json{{"error", "no phone is linked"}})) << path;
    }
    EXPECT_EQ(acts(), "");
    EXPECT_EQ(counter(), before);
}

TEST_F(ContactEdits, FailedWriteAnswersTheStoreError) {
    fail_on("fails", "INSERT ON sync_acts", "cannot write");
    Answer a = post("/api/contacts/save", {{"name", "Ann"}});
    EXPECT_EQ(a.status, 500);
    // The store's message is passed on whole, with nothing added around it.
    EXPECT_EQ(a.body, (Json{{"error", "cannot write"}}));
    EXPECT_EQ(acts(), "");
}

TEST(ContactEditKind, ToldByTheEndOfThePath) {
    using velmo_desktop::web::contact_edit;
    EXPECT_EQ(contact_edit("/api/contacts/delete", nullptr).kind, "contact.delete");
    EXPECT_EQ(contact_edit("/api/contacts/star", nullptr).kind, "contact.star");
    EXPECT_EQ(contact_edit("/api/contacts/merge", nullptr).kind, "contact.merge");
    EXPECT_EQ(contact_edit("/api/contacts/save", nullptr).kind, "contact.save");
    // An ending that is not delete, star or merge is taken as a save, so a route added under this
    // prefix without a kind of its own would be stored as contact.save.
    EXPECT_EQ(contact_edit("/api/contacts/anything", nullptr).kind, "contact.save");
}

}  // namespace
