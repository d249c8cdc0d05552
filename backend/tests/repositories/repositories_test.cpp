/*
 * Runs the repositories against a real SQLite file and checks what they store, find, order and
 * refuse. Most tests are tables of cases: each case creates rows through a repository, performs
 * one operation, then reads the outcome back through a lookup or straight from the file with sql.
 * Repository answers are nested: the outer result tells whether the database call worked, the
 * inner optional whether there was a record, and the tests check the two apart. Where cases reuse
 * fixed identifiers, the table is emptied between them.
 */
#include <atomic>
#include <functional>
#include <thread>

#include "fixture.hpp"
#include "internal/domain/models/time_text.hpp"

namespace {

using namespace zub;
using models::Uuid;

// Dereferences the parse result directly, so the text must be a well-formed UUID literal.
Uuid id_of(const char* text) { return *Uuid::parse(text); }

// The base class constructor has already opened db and made the encryptor when these members are
// initialised, so every repository here shares that one database.
class Repositories : public test_support::RepositoryTest {
 protected:
  repositories::OrganisationRepository organisations{db};
  repositories::AppRepository apps{db};
  repositories::SDKRepository sdks{db};
  repositories::SetupRepository setups{db};
  repositories::InboxAddressRepository inboxes{db};
  repositories::AppConfigRepository configs{db};
  repositories::UserRepository users{db, encryptor};

  // Create fills in the record it is given, so the returned copy carries the new row's identifier
  // for later lookups, updates and deletions.
  models::Organisation organisation(const std::string& name) {
    models::Organisation record;
    record.Name = name;
    EXPECT_TRUE(organisations.Create(record).has_value());
    return record;
  }
  // The organisation need not exist: the "app by id" case passes an identifier that no
  // organisation row has, and Create still succeeds.
  models::App app(const Uuid& organisation_id, const std::string& name) {
    models::App record;
    record.Name = name;
    record.OrganisationID = organisation_id;
    EXPECT_TRUE(apps.Create(record).has_value());
    return record;
  }
};

// One lookup of one repository: `make` stores a row and returns the lookups by its key and by
// a key no row has (each answering whether a record came back), and how to soft-delete it.
struct Lookup {
  // These functions outlive the make call that builds them, so they hold copies of the stored
  // record or its identifier and refer to the fixture's repositories by reference.
  std::function<database::Result<bool>()> by_key;
  std::function<database::Result<bool>()> by_other_key;
  std::function<database::Result<void>()> remove;  // empty for tables without deletion
};

// Reduces a lookup's answer to whether a record came back.
template <class T>
database::Result<bool> found(database::Result<std::optional<T>> result) {
  // An error stays an error and is not turned into false, so a broken query cannot pass for a row
  // that is merely absent.
  if (!result) return std::unexpected(result.error());
  return result->has_value();
}

// Each case is checked in the same four steps: the key finds the row, another key finds nothing,
// soft deletion hides the row from its own key, and a second deletion still succeeds.
TEST_F(Repositories, LookupsFindLiveRowsAndAnswerNoneOtherwise) {
  const Uuid nobody = id_of("99999999-9999-4999-8999-999999999999");
  struct Case {
    const char* name;
    std::function<Lookup()> make;
  };
  const std::vector<Case> cases = {
      {"organisation by id",
       [&] {
         auto o = organisation("Acme");
         // The record is captured by value because it is a local of make, which has returned by
         // the time the lookup runs. The repositories belong to the fixture and last for the whole
         // test.
         return Lookup{[&, o] { return found(organisations.GetByID(o.ID)); },
                       [&] { return found(organisations.GetByID(nobody)); },
                       [&, o] { return organisations.Delete(o.ID); }};
       }},
      {"organisation with apps",
       [&] {
         auto o = organisation("Acme");
         return Lookup{[&, o] { return found(organisations.GetWithApps(o.ID)); },
                       [&] { return found(organisations.GetWithApps(nobody)); },
                       [&, o] { return organisations.Delete(o.ID); }};
       }},
      {"app by id",
       [&] {
         auto a = app(nobody, "Wallet");
         return Lookup{[&, a] { return found(apps.GetByID(a.ID)); }, [&] { return found(apps.GetByID(nobody)); },
                       [&, a] { return apps.Delete(a.ID); }};
       }},
      {"sdk by id, address and signing request",
       [&] {
         models::SDK s;
         s.Name = "cli";
         s.Code = "code";
         s.Address = "aa01";
         s.SigningRequestID = "req-1";
         EXPECT_TRUE(sdks.Create(s).has_value());
         // One answer stands for three lookups. The equality checks force them to agree, so after
         // the deletion all three must miss the row, not just the one whose value is returned.
         return Lookup{[&, s]() -> database::Result<bool> {
                         auto a = found(sdks.GetByID(s.ID)), b = found(sdks.GetByAddress("aa01")),
                              c = found(sdks.GetBySigningRequestID("req-1"));
                         if (!a || !b || !c) return std::unexpected(database::Error{"lookup failed"});
                         EXPECT_EQ(*a, *b);
                         EXPECT_EQ(*a, *c);
                         return *a;
                       },
                       [&]() -> database::Result<bool> {
                         // "AA01" differs from the stored "aa01" only in case, so this shows that
                         // addresses are compared case-sensitively.
                         auto a = found(sdks.GetByAddress("AA01")), b = found(sdks.GetBySigningRequestID("req-2"));
                         if (!a || !b) return std::unexpected(database::Error{"lookup failed"});
                         // Joined with "or", so a single wrong match is enough to turn the answer
                         // true and fail the case.
                         return *a || *b;
                       },
                       [&, s] { return sdks.Delete(s.ID); }};
       }},
      {"inbox address by id and each address",
       [&] {
         models::InboxAddress i;
         i.Name = "Ada";
         i.GroupAddress = "g1";
         i.DocumentAddress = "d1";
         i.SandboxDocumentAddress = "s1";
         EXPECT_TRUE(inboxes.Create(i).has_value());
         // The record went in without an identifier, so Create must have assigned one and written
         // it back.
         EXPECT_FALSE(i.ID.is_nil());
         return Lookup{[&, i]() -> database::Result<bool> {
                         auto a = found(inboxes.GetByID(i.ID)), b = found(inboxes.GetByGroupAddress("g1")),
                              c = found(inboxes.GetByDocumentAddress("d1")),
                              d = found(inboxes.GetBySandboxDocumentAddress("s1"));
                         if (!a || !b || !c || !d) return std::unexpected(database::Error{"lookup failed"});
                         EXPECT_TRUE(*a == *b && *b == *c && *c == *d);
                         return *a;
                       },
                       [&]() -> database::Result<bool> {
                         // Each lookup compares its own column only.
                         auto a = found(inboxes.GetByGroupAddress("d1")), b = found(inboxes.GetByDocumentAddress("s1")),
                              c = found(inboxes.GetBySandboxDocumentAddress("g1"));
                         if (!a || !b || !c) return std::unexpected(database::Error{"lookup failed"});
                         return *a || *b || *c;
                       },
                       [&, i] { return inboxes.Delete(i.ID); }};
       }},
      {"user by id and e-mail",
       [&] {
         models::User u;
         u.Email = "ada@example.org";
         EXPECT_TRUE(users.Create(u).has_value());
         return Lookup{[&, u]() -> database::Result<bool> {
                         auto a = found(users.GetByID(u.ID)), b = found(users.GetByEmail("ada@example.org"));
                         if (!a || !b) return std::unexpected(database::Error{"lookup failed"});
                         EXPECT_EQ(*a, *b);
                         return *a;
                       },
                       [&] { return found(users.GetByEmail("Ada@example.org")); },
                       [&, u] { return users.Delete(u.ID); }};
       }},
      {"setup by id and request id",
       [&] {
         zub::models::Setup s;
         s.RequestID = "r-1";
         EXPECT_TRUE(setups.Create(s).has_value());
         return Lookup{[&, s]() -> database::Result<bool> {
                         auto a = found(setups.GetByID(s.ID)), b = found(setups.GetByRequestID("r-1"));
                         if (!a || !b) return std::unexpected(database::Error{"lookup failed"});
                         EXPECT_EQ(*a, *b);
                         return *a;
                       },
                       [&] { return found(setups.GetByRequestID("r-2")); }, {}};
       }},
      {"app config by app id",
       [&] {
         // No app row is stored for this identifier; a config row can exist without one.
         const Uuid app_id = Uuid::random().value();
         EXPECT_TRUE(configs.CreateOrUpdateConfigTimes(app_id, true, false, false, false).has_value());
         return Lookup{[&, app_id] { return found(configs.GetByAppID(app_id)); },
                       [&] { return found(configs.GetByAppID(nobody)); }, {}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is created here, not when the table of cases is built, so each case stores its row
    // just before it is looked up.
    Lookup lookup = c.make();
    // An error equals neither true nor false, so a failing query breaks this check as well as the
    // next one.
    EXPECT_EQ(lookup.by_key(), true);
    EXPECT_EQ(lookup.by_other_key(), false);
    if (!lookup.remove) continue;
    ASSERT_TRUE(lookup.remove().has_value());
    // The same key is used as before the deletion, so only the deletion can explain the different
    // answer.
    EXPECT_EQ(lookup.by_key(), false);
    EXPECT_TRUE(lookup.remove().has_value());  // deleting again is no error
  }
}

// The identifiers go in as 3, 1, 2, so the expected 1 is neither the first nor the last inserted.
// GetByAddress therefore has to order by identifier, unlike GetPairingByAddress, which prefers the
// newest record.
TEST_F(Repositories, FirstMatchIsTheLowestIdentifier) {
  for (const char* id : {"33333333-3333-4333-8333-333333333333", "11111111-1111-4111-8111-111111111111",
                         "22222222-2222-4222-8222-222222222222"}) {
    models::SDK s;
    s.ID = id_of(id);
    s.Name = id;
    s.Code = "c";
    s.Address = "shared";
    ASSERT_TRUE(sdks.Create(s).has_value());
  }
  auto first = sdks.GetByAddress("shared");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->ID, id_of("11111111-1111-4111-8111-111111111111"));
}

// Several inbox address records can name one identity or conversation: the lookups by either
// address (production, sandbox or conversation) answer the newest (created last, then inserted
// last), never the lowest random id.
TEST_F(Repositories, InboxAddressLookupsAnswerTheNewestMatchingRecord) {
  // Read once for the whole test, so rows with equal offsets get exactly equal creation times and
  // the tie case is a real tie.
  const models::Time base = models::now();
  struct Row {
    const char* id;
    int created = 0;  // seconds after `base`
    bool deleted = false;
    const char* stored_time = nullptr;  // the created_at text as written, instead of `created`
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // in insertion order
    const char* newest;
  };
  const char* one = "11111111-1111-4111-8111-111111111111";
  const char* two = "22222222-2222-4222-8222-222222222222";
  const char* three = "33333333-3333-4333-8333-333333333333";
  // The first two cases hold the same identifiers and times in different insertion orders, so the
  // time must decide. In the third all rows share second 5 and go in as one, three, two: the
  // answer two is neither the lowest nor the highest identifier, which leaves insertion order as
  // the tie-breaker.
  const std::vector<Case> cases = {
      {"created last, highest id", {{one, 0}, {two, 1}, {three, 2}}, three},
      {"created last, inserted first", {{three, 2}, {one, 0}, {two, 1}}, three},
      {"created together: inserted last", {{one, 5}, {three, 5}, {two, 5}}, two},
      {"a deleted newer record is passed over", {{one, 0}, {two, 1, true}}, one},
      // 08:00 and 09:30 UTC: as texts the earlier sorts last.
      {"times written under different offsets",
       {{one, 0, false, "2026-03-01 10:00:00+02:00"}, {two, 0, false, "2026-03-01 09:30:00+00:00"}},
       two},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is raised in the first initializer and only read in the second, so the first
    // case gets "document-1" and "group-1".
    const std::string document = "document-" + std::to_string(++n), group = "group-" + std::to_string(n);
    for (const Row& row : c.rows) {
      models::InboxAddress record;
      record.ID = id_of(row.id);
      record.Name = row.id;
      // The three addresses of a record differ, so each lookup can succeed only through its own
      // column.
      record.DocumentAddress = document;
      record.GroupAddress = group;
      record.SandboxDocumentAddress = "sandbox-" + document;
      record.CreatedAt = base + std::chrono::seconds(row.created);
      ASSERT_TRUE(inboxes.Create(record).has_value());
      // Written with plain SQL so that the row holds exactly this text, offset included. 10:00 at
      // +02:00 is 08:00 UTC, earlier than 09:30 UTC, although "10:00" sorts after "09:30" as text;
      // the lookup must compare instants.
      if (row.stored_time) {
        ASSERT_TRUE(db->execute("UPDATE inbox_addresses SET created_at = ? WHERE id = ?",
                                {std::string(row.stored_time), std::string(row.id)})
                        .has_value());
      }
      if (row.deleted) {
        ASSERT_TRUE(inboxes.Delete(record.ID).has_value());
      }
    }
    // Asked three times, since the answer must also stay the same from one call to the next.
    for (int again = 0; again < 3; ++again) {
      // All three lookups finish before the loop body starts. Inside the loop this variable hides
      // the found helper above.
      for (auto found : {inboxes.GetByDocumentAddress(document), inboxes.GetByGroupAddress(group),
                         inboxes.GetBySandboxDocumentAddress("sandbox-" + document)}) {
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->ID, id_of(c.newest));
      }
    }
    // Every case reuses the identifiers.
    ASSERT_TRUE(db->execute("DELETE FROM inbox_addresses").has_value());
  }

  // With the random identifiers Create gives, round after round.
  for (int round = 0; round < 20; ++round) {
    const std::string document = "random-" + std::to_string(round);
    models::InboxAddress last;
    for (int i = 0; i < 3; ++i) {
      models::InboxAddress record;
      record.Name = "r";
      record.DocumentAddress = document;
      record.GroupAddress = document;
      record.SandboxDocumentAddress = document;
      record.CreatedAt = base + std::chrono::seconds(i);
      ASSERT_TRUE(inboxes.Create(record).has_value());
      // Copied after Create, so it has the generated identifier. When the loop ends it is the
      // record with the latest time, two seconds after base.
      last = record;
    }
    for (auto found : {inboxes.GetByDocumentAddress(document), inboxes.GetByGroupAddress(document),
                       inboxes.GetBySandboxDocumentAddress(document)}) {
      ASSERT_TRUE(found && *found);
      EXPECT_EQ((*found)->ID, last.ID) << "round " << round;
    }
  }
}

// An SDK linked again after a failed pairing has a record per link, all with its one address: its
// pairing request is for the newest of them that has not failed, whatever their random ids.
TEST_F(Repositories, PairingLookupAnswersTheNewestRecordThatHasNotFailed) {
  // One shared starting point makes equal offsets give equal creation times, which the "created
  // together" case depends on.
  const models::Time base = models::now();
  struct Row {
    const char* id;
    int created = 0;  // seconds after `base`
    const char* status = "connecting";
    bool deleted = false;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // in insertion order
    const char* found;      // nullptr: none
  };
  const char* one = "11111111-1111-4111-8111-111111111111";
  const char* two = "22222222-2222-4222-8222-222222222222";
  const char* three = "33333333-3333-4333-8333-333333333333";
  // The first two cases swap low and high identifiers around the same history, so the identifier
  // cannot decide. In the third, one is newer by a second but failed, so the older two, still
  // "pairing", is the answer. When every record has failed there is none.
  const Case cases[] = {
      {"linked again after a failure, lower id", {{three, 0, "failed"}, {one, 1}}, one},
      {"linked again after a failure, higher id", {{one, 0, "failed"}, {three, 1}}, three},
      {"a newer failed record is passed over", {{two, 0, "pairing"}, {one, 1, "failed"}}, two},
      {"created together: inserted last", {{one, 5}, {three, 5}, {two, 5}}, two},
      {"a deleted newer record is passed over", {{one, 0}, {two, 1, "connecting", true}}, one},
      {"paired is no failure", {{one, 0, "failed"}, {two, 1, "paired"}}, two},
      {"only failed records", {{one, 0, "failed"}, {two, 1, "failed"}}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new address per case keeps the lookup to the rows of that case.
    const std::string address = "address-" + std::to_string(++n);
    for (const Row& row : c.rows) {
      models::SDK record;
      record.ID = id_of(row.id);
      record.Name = row.id;
      record.Code = "c";
      record.Address = address;
      record.CreatedAt = base + std::chrono::seconds(row.created);
      ASSERT_TRUE(sdks.Create(record).has_value());
      // Every record is created "created"; its pairing moves it on.
      record.Status = row.status;
      ASSERT_TRUE(sdks.Update(record).has_value());
      if (row.deleted) {
        ASSERT_TRUE(sdks.Delete(record.ID).has_value());
      }
    }
    const auto found = sdks.GetPairingByAddress(address);
    // Finding no record is a successful answer: the call itself must work even in the case where
    // every record has failed.
    ASSERT_TRUE(found.has_value());
    if (c.found == nullptr) {
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ((*found)->ID, id_of(c.found));
    }
    // Every case reuses the identifiers.
    ASSERT_TRUE(db->execute("DELETE FROM sdks").has_value());
  }
}

// Sets a distinct value in each text column, so that two columns swapped on writing or reading
// would show up in the comparison.
TEST_F(Repositories, RecordsRoundTripEveryColumn) {
  models::SDK s;
  s.Name = "cli";
  s.Code = "ABC";
  s.AppID = id_of("11111111-1111-4111-8111-111111111111");
  s.Address = "addr";
  s.RequestID = "r";
  s.SigningRequestID = "sr";
  s.PairingRequestAddress = "pra";
  s.Status = "paired";  // the insert hook starts every SDK as "created"
  s.Environment = "sandbox";
  ASSERT_TRUE(sdks.Create(s).has_value());
  // The hook's change is visible in the caller's record as well as in the row, so s can serve as
  // the expected value below.
  EXPECT_EQ(s.Status, "created");
  auto read = sdks.GetByID(s.ID);
  ASSERT_TRUE(read && *read);
  const auto& r = **read;
  // Compares the fields as two tuples of references, in the same order on both sides. A field
  // added to one list must be added at the same place in the other.
  EXPECT_EQ(std::tie(r.Name, r.Code, r.AppID, r.Address, r.RequestID, r.SigningRequestID, r.PairingRequestAddress,
                     r.Status, r.Environment),
            std::tie(s.Name, s.Code, s.AppID, s.Address, s.RequestID, s.SigningRequestID, s.PairingRequestAddress,
                     s.Status, s.Environment));
  EXPECT_EQ(r.CreatedAt, s.CreatedAt);  // nanoseconds survive the stored text
  EXPECT_FALSE(r.DeletedAt.has_value());
  // Reads the column formats from the file itself. The identifier is stored as 36 characters: 32
  // hexadecimal digits and four hyphens. No WHERE is needed, since this test stores a single SDK.
  EXPECT_EQ(sql("SELECT app_id, typeof(created_at), length(id) FROM sdks"),
            "11111111-1111-4111-8111-111111111111|text|36\n");
}

// Covers both the order of the lists and what they leave out: deleted rows and rows that belong to
// another parent.
TEST_F(Repositories, ListsAreNewestFirstAndSkipDeletedRows) {
  auto acme = organisation("Acme");
  auto other = organisation("Other");
  // The order of these calls matters: they set the creation times that the lists are sorted by.
  // With second deleted, the newest-first list must be third, first.
  auto first = app(acme.ID, "first");
  auto second = app(acme.ID, "second");
  auto third = app(acme.ID, "third");
  app(other.ID, "elsewhere");
  ASSERT_TRUE(apps.Delete(second.ID).has_value());

  auto listed = apps.ListByOrganisation(acme.ID);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "third");
  EXPECT_EQ((*listed)[1].Name, "first");

  // The nested apps come in the opposite order to ListByOrganisation, here first then third, so a
  // caller cannot swap one for the other without noticing.
  auto with_apps = organisations.GetWithApps(acme.ID);
  ASSERT_TRUE(with_apps && *with_apps);
  ASSERT_EQ((*with_apps)->Apps.size(), 2u);
  EXPECT_EQ((*with_apps)->Apps[0].Name, "first");  // the database's order
  EXPECT_EQ((*with_apps)->Apps[1].Name, "third");

  // An unknown organisation gives an empty list, not an error.
  auto none = apps.ListByOrganisation(Uuid::random().value());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(organisations.Delete(other.ID).has_value());
  auto all = organisations.List();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "Acme");

  // Neither record is given a creation time, so their order rests on the order of the two Create
  // calls.
  models::SDK older, newer;
  older.Name = "older";
  newer.Name = "newer";
  older.AppID = newer.AppID = third.ID;
  ASSERT_TRUE(sdks.Create(older).has_value());
  ASSERT_TRUE(sdks.Create(newer).has_value());
  auto listed_sdks = sdks.ListByApp(third.ID);
  ASSERT_TRUE(listed_sdks.has_value());
  ASSERT_EQ(listed_sdks->size(), 2u);
  EXPECT_EQ((*listed_sdks)[0].Name, "newer");
}

// Update also inserts when no row has the identifier. The cases cover its four outcomes:
// overwrite, insert with the hook, insert as given, and no change to a deleted row.
TEST_F(Repositories, UpdateSavesTheWholeRecordButNeverRevivesADeletedRow) {
  auto acme = organisation("Acme");
  struct Case {
    const char* name;
    std::function<models::App()> prepare;  // the record handed to Update
    const char* stored_status;             // what the row holds afterwards ("" for no row)
    const char* stored_logo;
  };
  const std::vector<Case> cases = {
      {"live row: every column written, empty values included",
       [&] {
         models::App a;
         a.Name = "Wallet";
         a.Logo = "logo.png";
         a.OrganisationID = acme.ID;
         EXPECT_TRUE(apps.Create(a).has_value());
         // Emptied after Create so that the update has to write an empty value over "logo.png".
         a.Logo = "";
         a.Status = "active";
         return a;
       },
       "active", ""},
      {"nil id: inserted with the insert hook",
       [&] {
         models::App a;
         a.Name = "New";
         // The insert hook replaces this with "pending", which is how the case shows that the hook
         // ran.
         a.Status = "active";
         a.Logo = "l";
         return a;
       },
       "pending", "l"},
      {"id without a row: inserted as given",
       [&] {
         models::App a;
         // With an identifier already set, the insert keeps the record as it stands, so the status
         // below stays "active".
         a.ID = Uuid::random().value();
         a.Name = "Given";
         a.Status = "active";
         a.Logo = "l";
         return a;
       },
       "active", "l"},
      {"soft-deleted row: left deleted and unchanged",
       [&] {
         models::App a;
         a.Name = "Gone";
         a.Logo = "old";
         EXPECT_TRUE(apps.Create(a).has_value());
         EXPECT_TRUE(apps.Delete(a.ID).has_value());
         // Neither this logo nor the status below may reach the row, which must still read
         // "pending" and "old".
         a.Logo = "new";
         a.Status = "active";
         return a;
       },
       "pending", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::App record = c.prepare();
    const auto before = record.UpdatedAt;
    ASSERT_TRUE(apps.Update(record).has_value());
    EXPECT_FALSE(record.ID.is_nil());
    // Equal times are accepted, because two clock readings close together may give the same value.
    EXPECT_GE(record.UpdatedAt, before);
    // Read through the shell because GetByID hides soft-deleted rows, and the last case has to
    // look at one. The live row with its emptied logo prints as "active|" and a newline.
    EXPECT_EQ(sql("SELECT status || '|' || logo FROM apps WHERE id = '" + record.ID.to_string() + "'"),
              std::string(c.stored_status) + "|" + c.stored_logo + "\n");
  }
  // The "Gone" app was stored without an organisation, so it would appear in the list for the nil
  // identifier if Update had revived it.
  auto gone = apps.ListByOrganisation(Uuid{});
  ASSERT_TRUE(gone.has_value());
  for (const auto& a : *gone) EXPECT_NE(a.Name, "Gone");
}

TEST_F(Repositories, StatusUpdatesTouchLiveRowsOnly) {
  auto live = organisation("Live");
  auto gone = organisation("Gone");
  ASSERT_TRUE(organisations.Delete(gone.ID).has_value());
  ASSERT_TRUE(organisations.UpdateStatus(live.ID, "active").has_value());
  // Updating a deleted or unknown organisation succeeds and changes nothing, so callers cannot
  // tell from the result whether a row was written.
  ASSERT_TRUE(organisations.UpdateStatus(gone.ID, "active").has_value());
  ASSERT_TRUE(organisations.UpdateStatus(Uuid::random().value(), "active").has_value());
  // The last column is 1 when updated_at has moved past created_at. Gone shows 0, so neither its
  // deletion nor the later status update touched that time.
  EXPECT_EQ(sql("SELECT name || '|' || status || '|' || (updated_at > created_at) FROM organisations ORDER BY name"),
            "Gone|pending|0\nLive|active|1\n");
  auto a = app(live.ID, "Wallet");
  ASSERT_TRUE(apps.UpdateStatus(a.ID, "created").has_value());
  EXPECT_EQ((*apps.GetByID(a.ID))->Status, "created");
}

// Unlike the app repository's Update, this one treats an empty field as "keep what is stored", so
// it cannot be used to clear a value.
TEST_F(Repositories, SetupUpdateWritesOnlyNonEmptyFields) {
  zub::models::Setup setup;
  setup.AuthorAddress = "author";
  setup.Environment = "sandbox";
  ASSERT_TRUE(setups.Create(setup).has_value());
  ASSERT_TRUE(setups.UpdateStatus(setup.ID, "failed", "boom").has_value());

  // Holds just the identifier and two new values; every other field keeps its default and must not
  // overwrite the row.
  zub::models::Setup change;
  change.ID = setup.ID;
  change.OrgID = id_of("11111111-1111-4111-8111-111111111111");
  change.Operation = "op";
  ASSERT_TRUE(setups.Update(change).has_value());
  auto read = setups.GetByID(setup.ID);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->OrgID, change.OrgID);
  EXPECT_TRUE((*read)->AppID.is_nil());
  EXPECT_EQ((*read)->Operation, "op");
  EXPECT_EQ((*read)->Status, "failed");
  EXPECT_EQ((*read)->ErrorMessage, "boom");  // empty in the record: left unchanged
  EXPECT_EQ((*read)->AuthorAddress, "author");
  EXPECT_EQ((*read)->CreatedAt, setup.CreatedAt);

  // The empty message must replace "boom" here, whereas the same empty value passed through Update
  // left it alone.
  ASSERT_TRUE(setups.UpdateStatus(setup.ID, "processing", "").has_value());
  ASSERT_TRUE(setups.UpdateRequestID(setup.ID, "req").has_value());
  // Finding the row by its new request identifier shows that UpdateRequestID stored it.
  read = setups.GetByRequestID("req");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Status, "processing");
  EXPECT_EQ((*read)->ErrorMessage, "");  // UpdateStatus always writes the message
}

// The four flags stand for Android integrity, iOS integrity, Android push and iOS push, in that
// order. A true flag stamps its time; a false one leaves the stored time as it was.
TEST_F(Repositories, ConfigTimesAreStampedPerFlag) {
  const Uuid app_id = Uuid::random().value();
  // With no flag set the first call still creates the row, with all four times empty.
  ASSERT_TRUE(configs.CreateOrUpdateConfigTimes(app_id, false, false, false, false).has_value());
  auto config = configs.GetByAppID(app_id);
  ASSERT_TRUE(config && *config);
  EXPECT_FALSE((*config)->AndroidIntegrityTime || (*config)->IOSIntegrityTime || (*config)->AndroidPushTime ||
               (*config)->IOSPushTime);
  const auto first_update = (*config)->UpdatedAt;

  ASSERT_TRUE(configs.CreateOrUpdateConfigTimes(app_id, false, false, false, false).has_value());
  EXPECT_EQ((*configs.GetByAppID(app_id))->UpdatedAt, first_update);  // nothing written

  ASSERT_TRUE(configs.CreateOrUpdateConfigTimes(app_id, false, true, true, false).has_value());
  config = configs.GetByAppID(app_id);
  ASSERT_TRUE(config && *config);
  EXPECT_FALSE((*config)->AndroidIntegrityTime);
  ASSERT_TRUE((*config)->IOSIntegrityTime && (*config)->AndroidPushTime);
  EXPECT_EQ(*(*config)->IOSIntegrityTime, *(*config)->AndroidPushTime);  // one "now" per call
  EXPECT_FALSE((*config)->IOSPushTime);
  // Kept to show that the next call, which passes false for this flag, does not clear or renew the
  // time.
  const auto ios_integrity = *(*config)->IOSIntegrityTime;

  ASSERT_TRUE(configs.CreateOrUpdateConfigTimes(app_id, false, false, false, true).has_value());
  config = configs.GetByAppID(app_id);
  EXPECT_EQ(*(*config)->IOSIntegrityTime, ios_integrity);
  EXPECT_TRUE((*config)->IOSPushTime.has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM app_configs"), "1\n");

  // A second row for the same application is refused by the unique index.
  auto duplicate = db->execute("INSERT INTO app_configs (id, app_id) VALUES (?, ?)",
                               {Uuid::random()->to_string(), app_id.to_string()});
  ASSERT_FALSE(duplicate.has_value());
  // Callers can tell this refusal from other database errors by its kind, without reading the
  // message.
  EXPECT_TRUE(duplicate.error().is_constraint());
}

// Six threads race to create the same config row. Those that come second must add their time to
// the existing row and not fail on the unique index.
TEST_F(Repositories, FirstConfigTimesFromManyThreadsMakeOneRow) {
  const Uuid app_id = Uuid::random().value();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Threads 0,
    // 2 and 4 stamp the Android integrity time, 1, 3 and 5 the iOS one.
    threads.emplace_back([&, i] {
      if (!configs.CreateOrUpdateConfigTimes(app_id, i % 2 == 0, i % 2 == 1, false, false)) ++failures;
    });
  }
  // All threads must have finished before the counter and the table are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // One row holding both times shows that neither group's stamp was lost to the other.
  EXPECT_EQ(sql("SELECT count(*), android_integrity_time IS NOT NULL, ios_integrity_time IS NOT NULL FROM app_configs"),
            "1|1|1\n");
}

TEST_F(Repositories, FailedOrganisationUpdatePrintsTheErrorAndStack) {
  auto acme = organisation("Acme");
  // Without its table the update is bound to fail, which brings out the error path.
  ASSERT_TRUE(db->execute("DROP TABLE organisations").has_value());
  ::testing::internal::CaptureStdout();
  auto result = organisations.Update(acme);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The text after the stack heading is left open.
  EXPECT_EQ(printed.rfind("Error updating organisation: " + result.error().message + "\nStack trace:\n", 0), 0u)
      << printed;
}

// A pairing deadline fails only what is still unfinished when it writes: a record that reached
// "paired" after the deadline read it keeps "paired".
TEST_F(Repositories, FailingAnUnfinishedPairingLeavesAPairedOrFailedRecordAlone) {
  const auto organisation_id = organisation("Acme").ID;
  const Uuid app_id = app(organisation_id, "Shop").ID;
  for (const char* status : {models::status::created, models::status::connecting, models::status::pairing,
                             models::status::paired, models::status::failed}) {
    SCOPED_TRACE(status);
    models::SDK sdk;
    sdk.Name = "sdk";
    sdk.AppID = app_id;
    ASSERT_TRUE(sdks.Create(sdk).has_value());
    // Set through Update, because Create starts each SDK as "created" whatever the record says.
    sdk.Status = status;
    ASSERT_TRUE(sdks.Update(sdk).has_value());
    const bool unfinished = sdk.Status != models::status::paired && sdk.Status != models::status::failed;
    const auto changed = sdks.FailUnfinished(sdk.ID);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(changed->has_value(), unfinished);
    if (*changed) {
      // The returned record carries the status from before the change: for a "pairing" SDK it
      // still says "pairing", while the row now reads "failed".
      EXPECT_EQ((*changed)->Status, status);
    }
    const auto read = sdks.GetByID(sdk.ID);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->Status, unfinished ? models::status::failed : status);
  }
  // An unknown identifier gives an empty answer, not an error.
  EXPECT_FALSE(sdks.FailUnfinished(id_of("99999999-9999-4999-8999-999999999999"))->has_value());
}

// A pairing step writes over the status it read and nothing else; a record that moved meanwhile,
// or was deleted, is left as it is. A rename writes the name alone.
TEST_F(Repositories, PairingStepsWriteOnlyOverTheStatusTheyRead) {
  const Uuid app_id = app(organisation("Acme").ID, "Shop").ID;
  // stored is the status in the row when the step writes, read the one the step believes it has;
  // written tells whether the update should go through.
  struct Case {
    const char* stored;
    const char* read;
    bool deleted;
    bool written;
  };
  const Case cases[] = {
      {models::status::connecting, models::status::connecting, false, true},
      {models::status::failed, models::status::connecting, false, false},
      {models::status::failed, models::status::pairing, false, false},
      {models::status::paired, models::status::pairing, false, false},
      {models::status::connecting, models::status::connecting, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " read as " + c.read + (c.deleted ? ", deleted" : ""));
    models::SDK sdk;
    sdk.Name = "sdk";
    sdk.AppID = app_id;
    ASSERT_TRUE(sdks.Create(sdk).has_value());
    sdk.Status = c.stored;
    ASSERT_TRUE(sdks.Update(sdk).has_value());
    if (c.deleted) {
      ASSERT_TRUE(sdks.Delete(sdk.ID).has_value());
    }

    models::SDK step = sdk;
    // The new name must not be saved: a pairing step leaves the name column to Rename.
    step.Name = "renamed meanwhile";
    step.Status = models::status::pairing;
    step.Address = "sdk address";
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // and leave an empty string. The comparison below then shows that both bytes survive storage.
    step.RequestID = std::string("\x00\x01", 2);
    step.SigningRequestID = "signing request";
    step.PairingRequestAddress = "pairing key";
    // The second argument is the status the row must still have. For a row stored as "failed" but
    // read as "connecting" the call succeeds, answers false and writes nothing.
    const auto written = sdks.UpdateFromStatus(step, c.read);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(*written, c.written);

    const auto read = sdks.GetByID(sdk.ID);
    ASSERT_TRUE(read.has_value());
    // A deleted row cannot be read back through GetByID, so the field checks and the rename are
    // skipped.
    if (c.deleted) {
      EXPECT_FALSE(read->has_value());
      continue;
    }
    ASSERT_TRUE(read->has_value());
    const models::SDK& now = **read;
    EXPECT_EQ(now.Name, "sdk");
    // All the pairing fields move together or not at all: in the first case they take the step's
    // values, in the other live cases they keep the earlier ones.
    EXPECT_EQ(now.Status, c.written ? step.Status : sdk.Status);
    EXPECT_EQ(now.Address, c.written ? step.Address : sdk.Address);
    EXPECT_EQ(now.RequestID, c.written ? step.RequestID : sdk.RequestID);
    EXPECT_EQ(now.SigningRequestID, c.written ? step.SigningRequestID : sdk.SigningRequestID);
    EXPECT_EQ(now.PairingRequestAddress, c.written ? step.PairingRequestAddress : sdk.PairingRequestAddress);

    ASSERT_TRUE(sdks.Rename(sdk.ID, "renamed").has_value());
    const models::SDK renamed = sdks.GetByID(sdk.ID)->value();
    EXPECT_EQ(renamed.Name, "renamed");
    // The rename must leave the status as the step left it, whether or not that step was written.
    EXPECT_EQ(renamed.Status, now.Status);
  }
}

}  // namespace
