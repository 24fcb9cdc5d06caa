// Passkey requests end to end: the immediate fallbacks, a creation and a later
// sign-in decided in the window and verified with OpenSSL, the time-out, the
// cancellation by a lock, an excluded credential, and the sealed answer that
// comes later on the asking connection.
#include <openssl/x509.h>

#include <future>

#include "channel_fixture.hpp"
#include "zu/pass/browser_channel/passkeys.hpp"
#include "zu/pass/itemtools/item_passkeys.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::test {
namespace {

using json::Value;

std::string b64url(std::string_view s) { return base64url_encode(s); }

// Collects the one answer of a request that waits.
struct Answer {
  // Declared before the future on purpose: members are initialised in this order, and the future
  // is taken from the promise.
  std::promise<Value> promise;
  std::future<Value> future = promise.get_future();
  // The callback holds a pointer to this Answer, so the object must stay in place until the reply
  // arrives. It can fire only once, because a second set_value on the same promise throws.
  pass::PasskeyReplyFn fn() {
    return [this](Value v) { promise.set_value(std::move(v)); };
  }
  // Gives nullopt when no reply came within kWait, so a lost reply fails the test instead of
  // hanging it. Call it once per Answer: future.get() leaves the future without a state to wait
  // on.
  std::optional<Value> get() {
    if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

Value create_request(std::string origin = "https://example.com", Value extra_options = Value::object()) {
  Value options{{"rp", {{"id", "example.com"}, {"name", "Example"}}},
                {"challenge", b64url("challenge-create")},
                {"user", {{"id", b64url("user-1")}, {"name", "ana"}, {"displayName", "Ana"}}},
                {"pubKeyCredParams", Value::array({{{"type", "public-key"}, {"alg", -7}}})}};
  // Extra options replace whole top-level keys and are not merged. Passing {"rp", {{"id",
  // "other.org"}}} therefore also drops the rp name, while challenge, user and the rest keep their
  // defaults.
  for (auto& [k, v] : extra_options.items()) options[k] = v;
  return Value{{"cmd", "pk_create"}, {"origin", origin}, {"options", options}};
}

Value get_request(Value extra_options = Value::object()) {
  Value options{{"rpId", "example.com"}, {"challenge", b64url("challenge-get")}};
  for (auto& [k, v] : extra_options.items()) options[k] = v;
  // The origin is a subdomain of the rpId, so each sign-in built here also relies on a passkey for
  // example.com being usable from login.example.com.
  return Value{{"cmd", "pk_get"}, {"origin", "https://login.example.com"}, {"options", options}};
}

// Every test starts from an open, saved vault with one login, item-ana, that has no passkey yet.
// Its user name and address match those in create_request(), and the creation test expects it to
// be offered as the target.
class Passkeys : public ::testing::Test {
 protected:
  ChannelFixture f;
  void SetUp() override {
    f.open_saved_vault();
    pass::VaultItem item;
    item.id = "item-ana";
    item.type = pass::ItemType::Login;
    item.name = SecretString("Example");
    pass::LoginData login;
    login.username = SecretString("ana");
    login.uris.push_back(SecretString("https://example.com"));
    item.login = std::move(login);
    // The session's vault is changed directly here and not through a command, so the test has to
    // take the session mutex itself.
    std::lock_guard lock(f.h.state->session_mutex);
    pass::put_vault_item(*f.h.state->session.vault, std::move(item), 1000);
  }

  // Starts a request that waits and returns its payload from the event.
  Value ask(Value request, Answer& answer) {
    // The event count is taken before the request is made, so the wait below cannot pick up an
    // earlier request's event or miss one sent at once.
    std::size_t from = f.event_count();
    auto now = pass::handle_passkey_request(*f.h.state, *f.bridge, std::move(request), answer.fn());
    // An immediate answer would mean the request fell back instead of waiting. This is EXPECT
    // because ASSERT cannot be used in a function that returns a value; if no event comes, the
    // caller gets a null Value.
    EXPECT_FALSE(now.has_value()) << (now ? now->dump() : "");
    auto ev = f.wait_event("passkey-request", from);
    return ev ? ev->payload : Value();
  }
  void decide(const Value& payload, bool allow, std::optional<std::string> credential = std::nullopt) {
    Value args{{"rid", payload["rid"]}, {"allow", allow}};
    if (credential) args["credentialId"] = *credential;
    // ASSERT leaves only this helper, so the calling test carries on after a failure here and must
    // check the reply itself.
    ASSERT_TRUE(f.h.call("passkey_decide", args).resolved);
  }
};

bool verify_es256(const std::vector<std::uint8_t>& spki, const std::vector<std::uint8_t>& message,
                  const std::vector<std::uint8_t>& der_signature) {
  // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compared with 1 because EVP_DigestVerify gives 0 for a wrong signature and can give a negative
  // value on other errors, which would count as true in a plain test.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::vector<std::uint8_t> unb64(const Value& v) { return base64url_decode(v.get<std::string>()).value(); }

// Rebuilds the bytes a WebAuthn assertion signs: the raw authenticator data followed by the
// SHA-256 of the client data JSON. The hash must be taken over the decoded bytes exactly as
// received, since parsing and dumping the JSON again could change them.
std::vector<std::uint8_t> signed_message(const Value& cred) {
  auto auth = unb64(cred["authenticatorData"]);
  auto client = unb64(cred["clientDataJSON"]);
  auto digest = crypto::sha256(client);
  auth.insert(auth.end(), digest.begin(), digest.end());
  return auth;
}

TEST_F(Passkeys, ImmediateFallbacks) {
  struct Case {
    Value request;
    std::string reason;
  };
  // Each creation case spoils one part of a request that would otherwise wait. The user id of 65
  // bytes is one over the 64 that WebAuthn allows, and the sign-in falls back because the vault
  // holds no passkey yet.
  std::vector<Case> cases{
      {create_request("http://example.com"), "insecure_origin"},
      {create_request("https://example.com", {{"rp", {{"id", "other.org"}}}}), "rp_id_mismatch"},
      {create_request("https://example.com", {{"challenge", ""}}), "bad_challenge"},
      {create_request("https://example.com", {{"pubKeyCredParams", Value::array({{{"alg", -257}}})}}), "unsupported_alg"},
      {create_request("https://example.com", {{"user", {{"id", b64url(std::string(65, 'u'))}}}}), "bad_user_id"},
      {get_request(), "no_credential"},
  };
  for (auto& c : cases) {
    Answer unused;
    auto now = pass::handle_passkey_request(*f.h.state, *f.bridge, c.request, unused.fn());
    // The answer must come as the return value, without a decision in the window; the callback's
    // Answer is never read.
    ASSERT_TRUE(now.has_value()) << c.request.dump();
    EXPECT_EQ(*now, (Value{{"ok", true}, {"reason", c.reason}, {"result", "fallback"}})) << c.request.dump();
  }
  EXPECT_EQ(f.h.call("passkey_pending").value(), Value::array());
}

TEST_F(Passkeys, CreateThenSignInVerifyWithOpenSsl) {
  Answer created;
  Value payload = ask(create_request(), created);
  EXPECT_EQ(payload["kind"], "create");
  EXPECT_EQ(payload["targetId"], "item-ana");
  EXPECT_EQ(payload["userHandle"], b64url("user-1"));
  EXPECT_EQ(f.h.call("passkey_pending").value().size(), 1u);
  // Both events below are searched from this one mark, so the order in which they arrive does not
  // matter.
  std::size_t before = f.event_count();
  decide(payload, true);
  auto reply = created.get();
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["result"], "created") << reply->dump();
  const Value& cred = (*reply)["credential"];
  EXPECT_EQ(cred["publicKeyAlgorithm"], -7);
  EXPECT_EQ(cred["transports"], Value::array({"internal", "hybrid"}));
  EXPECT_EQ(cred["authenticatorAttachment"], "platform");
  // The pointer and the size come from two separate decodes of the same text. Both temporaries
  // live until the end of this full expression, so the view stays valid while it is parsed.
  auto client = json::parse(std::string_view(reinterpret_cast<const char*>(unb64(cred["clientDataJSON"]).data()),
                                             unb64(cred["clientDataJSON"]).size()));
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)["type"], "webauthn.create");
  EXPECT_EQ((*client)["challenge"], b64url("challenge-create"));
  EXPECT_TRUE(f.wait_event("passkey-done", before));
  EXPECT_TRUE(f.wait_event("vault-changed", before));
  EXPECT_EQ(f.hides.load(), 1);  // the window was not in front before: hidden again
  {
    // The inner block releases the session mutex before the next request is made.
    std::lock_guard lock(f.h.state->session_mutex);
    EXPECT_EQ(pass::item_passkeys(f.h.state->session.vault->items.at("item-ana")).size(), 1u);
  }

  Answer asserted;
  // Set before asking, so that the hide counter can show the difference: it went to 1 after the
  // creation and must still be 1 at the end.
  f.front = true;
  Value get = ask(get_request(), asserted);
  ASSERT_EQ(get["accounts"].size(), 1u);
  EXPECT_EQ(get["accounts"][0]["itemId"], "item-ana");
  decide(get, true, "not-offered");  // an id not offered signs with the first account
  auto signed_ = asserted.get();
  ASSERT_TRUE(signed_);
  ASSERT_EQ((*signed_)["result"], "asserted") << signed_->dump();
  const Value& a = (*signed_)["credential"];
  EXPECT_EQ(a["id"], cred["id"]);
  EXPECT_EQ(a["userHandle"], b64url("user-1"));
  EXPECT_TRUE(verify_es256(unb64(cred["publicKey"]), signed_message(a), unb64(a["signature"])));
  // The last byte belongs to the client data hash. Flipping one bit must break the signature,
  // which proves that the check above can fail at all.
  auto tampered = signed_message(a);
  tampered.back() ^= 1;
  EXPECT_FALSE(verify_es256(unb64(cred["publicKey"]), tampered, unb64(a["signature"])));
  EXPECT_EQ(f.hides.load(), 1);  // in front: left as it was
}

TEST_F(Passkeys, NoDecisionIsNotAllowed) {
  // Declared before the clock, which reads it by reference, so it outlives the clock. It is atomic
  // because the clock may be read from another thread while the test moves it on.
  std::atomic<std::int64_t> mono{1'000'000};
  ScopedClock clock({}, [&] { return mono.load(); });
  Answer answer;
  Value payload = ask(create_request("https://example.com", {{"timeout", 1000}}), answer);
  ASSERT_TRUE(payload.is_object());
  mono += 14'000;  // below the 15 s floor: still waiting
  // These 300 ms are real time, while the request's time-out follows the mocked clock. A reply
  // sent too early would show up within them.
  EXPECT_EQ(answer.future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Now 16 s have passed in all, beyond the 15 s floor that replaced the 1 s asked for.
  mono += 2'000;
  auto reply = answer.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Value{{"name", "NotAllowedError"}, {"ok", true}, {"result", "error"}}));
  EXPECT_EQ(f.h.call("passkey_pending").value(), Value::array());
  // The command still resolves for a request that has ended. A second reply would hit a promise
  // that is already set.
  decide(payload, true);  // too late: nothing happens
}

// Time-outs as a page sends them, read from the message's text (where the
// reader keeps them unsigned): the site's own wait, within 15 s and 10 min.
TEST_F(Passkeys, TimeOutsReadFromTheMessageText) {
  struct Case {
    const char* timeout;
    // The wait expected after limiting. For "1000" the clock goes to 14 s, still waiting, then to
    // 16 s, ended; for "86400000" it goes to 599 s and then 601 s. The last case is the largest
    // unsigned 64-bit number, which would turn into -1 if read as signed and end up at the short
    // limit instead of the long one.
    std::int64_t waits_ms;
  } cases[] = {{"30000", 30'000}, {"60000", 60'000}, {"1000", 15'000}, {"86400000", 600'000},
               {"18446744073709551615", 600'000}};
  for (const auto& c : cases) {
    std::atomic<std::int64_t> mono{1'000'000};
    ScopedClock clock({}, [&] { return mono.load(); });
    const Value options = json::parse(std::string(R"({"timeout":)") + c.timeout + "}").value();
    ASSERT_TRUE(options["timeout"].is_number_unsigned()) << c.timeout;
    Answer answer;
    Value payload = ask(create_request("https://example.com", options), answer);
    ASSERT_TRUE(payload.is_object()) << c.timeout;
    mono += c.waits_ms - 1'000;
    EXPECT_EQ(answer.future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << c.timeout;
    mono += 2'000;
    auto reply = answer.get();
    ASSERT_TRUE(reply) << c.timeout;
    EXPECT_EQ((*reply)["name"], "NotAllowedError") << c.timeout;
  }
}

TEST_F(Passkeys, LockCancelsAtOnce) {
  Answer answer;
  Value payload = ask(create_request(), answer);
  ASSERT_TRUE(payload.is_object());
  f.h.call("lock");
  auto reply = answer.get();
  ASSERT_TRUE(reply);
  // A lock gives a fallback with a reason, unlike the time-out, which gives the page a
  // NotAllowedError.
  EXPECT_EQ(*reply, (Value{{"ok", true}, {"reason", "cancelled"}, {"result", "fallback"}}));
  EXPECT_EQ(f.h.call("passkey_pending").value(), Value::array());
}

TEST_F(Passkeys, ExcludedCredentialIsInvalidState) {
  Answer first;
  decide(ask(create_request(), first), true);
  auto made = first.get();
  ASSERT_TRUE(made && (*made)["result"] == "created");
  auto id_bytes = unb64((*made)["credential"]["id"]);
  std::string standard = base64_encode(id_bytes);  // "+", "/" and "=" as a page may send it
  Answer second;
  Value payload = ask(create_request("https://example.com",
                                     {{"excludeCredentials", Value::array({{{"type", "public-key"}, {"id", standard}}})}}),
                      second);
  // A match with the exclude list does not answer the page at once. The request still waits for a
  // decision, with no target item, and the error is sent only after it.
  EXPECT_EQ(payload["kind"], "exists");
  EXPECT_EQ(payload["targetId"], nullptr);
  EXPECT_EQ(payload["targetName"], nullptr);
  decide(payload, true);
  auto reply = second.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Value{{"name", "InvalidStateError"}, {"ok", true}, {"result", "error"}}));
}

TEST_F(Passkeys, HasAndDelete) {
  // The result has three states: true or false when the vault can be asked, and nullopt for an
  // insecure origin or a locked vault, both checked below.
  EXPECT_EQ(pass::has_passkeys_for_origin(*f.h.state, "https://login.example.com"), false);
  Answer made;
  decide(ask(create_request(), made), true);
  auto reply = made.get();
  ASSERT_TRUE(reply && (*reply)["result"] == "created");
  std::string id = (*reply)["credential"]["id"];
  EXPECT_EQ(pass::has_passkeys_for_origin(*f.h.state, "https://login.example.com"), true);
  EXPECT_EQ(pass::has_passkeys_for_origin(*f.h.state, "http://example.com"), std::nullopt);
  // "AAAA" is valid base64url for three zero bytes, so the refusal is about an id the item does
  // not hold and not about malformed text.
  auto wrong = f.h.call("passkey_delete", Value{{"id", "item-ana"}, {"credentialId", "AAAA"}});
  EXPECT_FALSE(wrong.resolved);
  EXPECT_EQ(wrong.text, "not_found");
  auto ok = f.h.call("passkey_delete", Value{{"id", "item-ana"}, {"credentialId", id}});
  EXPECT_TRUE(ok.resolved) << ok.text;
  EXPECT_EQ(pass::has_passkeys_for_origin(*f.h.state, "https://login.example.com"), false);
  f.h.call("lock");
  EXPECT_EQ(pass::has_passkeys_for_origin(*f.h.state, "https://login.example.com"), std::nullopt);
}

TEST_F(Passkeys, DescriptorIds) {
  // These three bytes encode as "+//+" in standard base64 and as "-__-" in the URL form, so the
  // result shows that ids are brought to one spelling. An entry without a type is kept; another
  // type, a non-object and a missing id are skipped without failing the list.
  std::string id = base64_encode(std::string("\xfb\xff\xfe", 3));
  auto ids = pass::credential_descriptor_ids(Value::array(
      {{{"id", id}}, {{"type", "password"}, {"id", "AAAA"}}, 7, {{"type", "public-key"}}}));
  EXPECT_EQ(ids, std::vector<std::string>{"-__-"});
}

TEST_F(Passkeys, SealedAnswerComesLaterOnTheConnection) {
  f.start();
  LineClient c;
  TestExtension ext;
  ASSERT_TRUE(pair_and_approve(f, c, ext));
  std::size_t from = f.event_count();
  ASSERT_TRUE(c.send(ext.seal(create_request(), 42)));
  auto ev = f.wait_event("passkey-request", from);
  ASSERT_TRUE(ev);
  // A second message on the same connection is answered while request 42 still waits. Since the
  // client reads lines in order, an early reply to 42 would have been read here instead.
  ASSERT_TRUE(c.send(Value{{"type", "show"}, {"rid", 43}}));
  EXPECT_EQ(c.line(), R"({"rid":43,"type":"shown"})");  // nothing came for the request yet
  decide(ev->payload, false);
  auto res = c.value();
  ASSERT_TRUE(res);
  // The rid stands outside the sealed part, so the late answer can be matched to its request
  // before it is opened.
  EXPECT_EQ((*res)["rid"], 42);
  // A refusal in the window gives the page the same answer as a lock does.
  EXPECT_EQ(ext.open(*res), (Value{{"ok", true}, {"reason", "cancelled"}, {"result", "fallback"}}));
}

}  // namespace
}  // namespace zu::test
