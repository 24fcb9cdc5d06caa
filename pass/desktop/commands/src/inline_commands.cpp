// Small commands answered by the dispatcher itself: the generators and the
// keyring notice.

#include "vault_frame.hpp"
#include "zu/pass/commands/records.hpp"
#include "zu/pass/shell/services.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass::commands {
namespace {

// The value is copied by pointer and length from one secret type into the other, so its text is
// never cut at a particular byte.
std::string generated_json(const SecretString& value, double bits) {
  json::SecretOrderedValue out = json::SecretOrderedValue::object();
  out["value"] = SecretStdString(value.data(), value.size());
  out["bits"] = bits;
  return json::write(out);
}

// Reads `opts` by its record's rules and answers {value, bits}.
template <class Options>
void generate(CommandCall& call, Result<Options> (*read)(const json::Value&),
              SecretString (*make)(const Options&), double (*bits)(const Options&)) {
  // All three functions share one Options type, so the compiler refuses a passphrase reader paired
  // with the password maker. A record that `read` refuses is rejected before anything is
  // generated.
  Args args = args_of(call);
  ZU_ARG(value, args.value("opts"));
  auto opts = read(value);
  if (!opts) {
    call.reply.reject(args.invalid("opts", opts.error().text()));
    return;
  }
  // The strength is worked out from the options alone, not from the generated text, so it
  // describes the recipe and not this one result.
  call.reply.resolve_text(generated_json(make(*opts), bits(*opts)));
}

}  // namespace

void cmd_remember_trouble(CommandCall& call) {
  AppState& app = state_of(call);
  // The device check runs only when the trouble flag is set; both must hold for a true answer.
  const bool trouble = app.keyring_trouble.load() && remembered_device_present(app);
  call.reply.resolve_text(trouble ? "true" : "false");
}

void cmd_generate_password(CommandCall& call) {
  generate(call, password_options_from_value, make_password_from_options, password_strength_bits);
}

void cmd_generate_passphrase(CommandCall& call) {
  generate(call, passphrase_options_from_value, make_passphrase_from_options, passphrase_strength_bits);
}

}  // namespace zu::pass::commands
