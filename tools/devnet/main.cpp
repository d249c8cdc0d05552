// vumo_devnet: the local network that the loopback environments point at. It listens on
// 127.0.0.1 only, prints the ports it bound on one line and serves until SIGINT or SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "admin/admin_server.hpp"
#include "crypto/primitives.hpp"
#include "issuer/development_issuer.hpp"
#include "objects/object_server.hpp"
#include "relay/relay_server.hpp"
#include "rpc/rpc_server.hpp"
#include "state/state_store.hpp"

namespace {

// The defaults are what a start without arguments uses. An empty text means that the flag was not
// given, and parse_flags relies on this when it checks which flags belong together.
struct Flags {
  std::uint16_t rpc_port = 8080;
  std::uint16_t object_port = 8090;
  std::uint16_t relay_port = 9000;
  std::string tls_certificate;
  std::string tls_key;
  std::string issuer_seed_file;
  bool issuer_identity = false;
  // The operator's admin service stand-in: served only when a port is given.
  std::optional<std::uint16_t> admin_port;
  // These three go with admin_port: all must be given with it, and none without it.
  std::string admin_certificate;
  std::string admin_key;
  std::string admin_auth_key_file;
  std::string state_dir;
};

// Goes to standard error with exit status 2, for --help as well as for arguments that cannot be
// parsed.
constexpr std::string_view kUsage =
    "usage: vumo_devnet [--rpc-port N] [--object-port N] [--relay-port N] [--tls-cert FILE --tls-key FILE]\n"
    "                   [--issuer-seed-file FILE] [--issuer-method key|ixom]\n"
    "                   [--admin-port N --admin-tls-cert FILE --admin-tls-key FILE --admin-auth-key-file FILE]\n"
    "                   [--state-dir DIR]\n"
    "Ports default to 8080, 8090 and 9000; 0 picks a free port. Listens on 127.0.0.1 only.\n"
    "The development credential issuer's key is new on every start unless a file gives its 32-byte\n"
    "seed as 64 hexadecimal characters on its first line (a file, so that no process list shows it).\n"
    "It issues as its bare key (key, the default), or (ixom) as an identity document of that key\n"
    "that the rpc service holds from the start, the way a network's own issuer does.\n"
    "With --admin-port it also serves the operator's admin service over TLS, accepting calls whose\n"
    "token is made with the key in the given file (its first line).\n"
    "With --state-dir it keeps its identity documents, backups, objects, relay messages, closed\n"
    "inboxes and signing key in DIR/state.db and continues from them when started again on it;\n"
    "without, it starts empty and forgets everything when it stops. A DIR/state.db that it did not\n"
    "make is refused and left as it is. A change it cannot write there fails the request that made it.\n";

// Takes decimal digits only, so a sign or a space is refused. The output is written only on
// success, so a default survives a failed parse.
bool parse_port(std::string_view text, std::uint16_t& out) {
  // Five characters keep the value at 99999 or below, so the sum cannot overflow. "70000" passes
  // the loop and is refused by the range check after it, while "08080" is read as 8080.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Apart from the help flags, each flag takes the next argument as its value, and a flag given
// twice keeps the last one. On failure the flags may be partly filled, so the caller must not use
// them.
bool parse_flags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return false;
    // Tested before the index moves on, so a flag without a value at the end is refused rather
    // than read past the arguments.
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (name == "--rpc-port") {
      if (!parse_port(value, flags.rpc_port)) return false;
    } else if (name == "--object-port") {
      if (!parse_port(value, flags.object_port)) return false;
    } else if (name == "--relay-port") {
      if (!parse_port(value, flags.relay_port)) return false;
    } else if (name == "--tls-cert") {
      flags.tls_certificate = value;
    } else if (name == "--tls-key") {
      flags.tls_key = value;
    } else if (name == "--issuer-seed-file") {
      flags.issuer_seed_file = value;
    } else if (name == "--issuer-method") {
      if (value != "key" && value != "ixom") return false;
      flags.issuer_identity = value == "ixom";
    } else if (name == "--admin-port") {
      // emplace makes the optional hold a value first, so that parse_port has something to write
      // to. A given port of 0 thus stays distinct from no port at all.
      if (!parse_port(value, flags.admin_port.emplace())) return false;
    } else if (name == "--admin-tls-cert") {
      flags.admin_certificate = value;
    } else if (name == "--admin-tls-key") {
      flags.admin_key = value;
    } else if (name == "--admin-auth-key-file") {
      flags.admin_auth_key_file = value;
    } else if (name == "--state-dir") {
      // An empty directory is refused here because an empty text later means that no state is
      // kept; the process would otherwise run without saving anything.
      if (value.empty()) return false;
      flags.state_dir = value;
    } else {
      return false;
    }
  }
  // Two separate tests, since one is not the opposite of the other. With only a certificate given
  // both are false, so the start is refused with or without a port.
  const bool admin_files = !flags.admin_certificate.empty() && !flags.admin_key.empty() &&
                           !flags.admin_auth_key_file.empty();
  const bool no_admin_files = flags.admin_certificate.empty() && flags.admin_key.empty() &&
                              flags.admin_auth_key_file.empty();
  // Comparing the two empty tests accepts both TLS files or neither, and refuses one without the
  // other.
  return flags.tls_certificate.empty() == flags.tls_key.empty() &&
         (flags.admin_port ? admin_files : no_admin_files);
}

// The system clock, not a steady one, because the result goes into credentials and the identity
// document as Unix seconds.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// False means that the file could not be opened, and then the output is left as it was. An empty
// file gives an empty text and true, so checking the content is up to the caller.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

// Exits with 2 for bad arguments or a malformed issuer seed, with 1 when a file, the state or a
// service fails, and with 0 after a stop signal. Each early return destroys the services already
// started, in reverse order.
int main(int argc, char** argv) {
  Flags flags;
  if (!parse_flags(argc, argv, flags)) {
    std::cerr << kUsage;
    return 2;
  }
  // Loaded once and copied into the settings of the object and rpc services. Empty means that they
  // speak plain HTTP.
  std::optional<vumo::devnet::TlsIdentity> tls;
  if (!flags.tls_certificate.empty()) {
    tls.emplace();
    if (!read_file(flags.tls_certificate, tls->certificate_pem) || !read_file(flags.tls_key, tls->private_key_pem)) {
      std::cerr << "vumo_devnet: cannot read the TLS certificate or key file\n";
      return 1;
    }
  }

  // Made first so that the optional holds an issuer when no seed file is given; a key from the
  // file replaces it.
  std::optional<vumo::devnet::DevelopmentIssuer> issuer = vumo::devnet::DevelopmentIssuer::generate();
  if (!flags.issuer_seed_file.empty()) {
    std::string seed;
    if (!read_file(flags.issuer_seed_file, seed)) {
      std::cerr << "vumo_devnet: cannot read the issuer seed file\n";
      return 1;
    }
    // Cuts at either line-end character, so files with Windows line ends work too. Without a line
    // end the search gives npos and the whole text is taken. Other surrounding blanks stay and
    // make the seed malformed.
    issuer = vumo::devnet::DevelopmentIssuer::from_seed_hex(seed.substr(0, seed.find_first_of("\r\n")));
    if (!issuer) {
      std::cerr << "vumo_devnet: the issuer seed file must hold 64 hexadecimal characters\n";
      return 2;
    }
  }

  // Set before any service starts, because the credentials route reads the flag from the object
  // server's threads without a lock.
  issuer->set_identity(flags.issuer_identity);

  // Declared before the services, so that it is destroyed after them: their callbacks hold a bare
  // pointer to it. It stays null without --state-dir, and then none of those callbacks is set.
  std::unique_ptr<vumo::devnet::StateStore> state;
  // Filled once by load, then moved out part by part into the service settings below. Once a part
  // has been moved, it must not be read again.
  vumo::devnet::StateStore::Contents kept;
  std::optional<vumo::core::keypair::SigningKeyPair> registration_issuer;
  if (!flags.state_dir.empty()) {
    std::error_code made;
    // The error-code form does not throw. Its result is not looked at; opening the database
    // decides whether the start goes on.
    std::filesystem::create_directories(flags.state_dir, made);
    auto opened = vumo::devnet::StateStore::open((std::filesystem::path(flags.state_dir) / "state.db").string());
    if (!opened) {
      std::cerr << "vumo_devnet: " << opened.error() << "\n";
      return 1;
    }
    state = std::move(*opened);
    auto loaded = state->load();
    if (!loaded) {
      std::cerr << "vumo_devnet: " << loaded.error() << "\n";
      return 1;
    }
    kept = std::move(*loaded);
    // Registration tokens issued before a restart must still be the network's own after it.
    auto seed = state->secret("registration issuer seed", [] {
      std::vector<std::uint8_t> fresh(32);
      vumo::core::crypto::random_fill(fresh);
      return fresh;
    });
    // The size is checked because the span below needs exactly 32 bytes. The error text is added
    // only when there is no seed, since a seed of the wrong size holds a value and has no error to
    // ask for.
    if (!seed || seed->size() != 32) {
      std::cerr << "vumo_devnet: the kept registration key is not usable" << (seed ? "" : ": " + seed.error()) << "\n";
      return 1;
    }
    registration_issuer = vumo::core::keypair::SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
  }

  // Blocked before any service starts its threads, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the signal mask of the thread that makes it, so this one call covers the
  // threads the services start later.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vumo::devnet::ObjectServer::Settings object_settings{"127.0.0.1", flags.object_port, tls, {}, {}, {}};
  if (state) {
    object_settings.objects = std::move(kept.objects);
    // On false the object server takes a new upload back out and answers 500, so a client is not
    // given an id for an object that was not written.
    object_settings.on_object = [store = state.get()](const std::string& id, const std::string& bytes) {
      return store->keep_object(id, bytes).has_value();
    };
  }
  // Runs on the object server's threads and takes the time anew for each request. The reference to
  // the issuer holds because the issuer is declared before the server and so outlives it.
  object_settings.post_routes["/development/credentials"] = [&issuer](const std::string& body) {
    auto answer = issuer->issue(body, unix_now());
    return vumo::devnet::ObjectServer::Settings::RouteReply{answer.status, std::move(answer.body)};
  };
  auto objects = vumo::devnet::ObjectServer::start(object_settings);
  if (!objects) {
    std::cerr << "vumo_devnet: " << objects.error() << "\n";
    return 1;
  }
  // The scanner reads the objects the object store keeps; the rpc service goes first at exit.
  vumo::devnet::RpcServer::Settings rpc_settings;
  rpc_settings.port = flags.rpc_port;
  rpc_settings.tls = tls;
  rpc_settings.object_source = [store = objects->get()](std::span<const std::uint8_t> id) { return store->object(id); };
  if (state) {
    // Set only with a state directory, so that the key that signs registration tokens is the one
    // kept there.
    rpc_settings.issuer = registration_issuer;
    rpc_settings.documents = std::move(kept.documents);
    // Copies field by field, because the state store and the rpc service each have their own
    // record type. The order of the fields in the braces matters, here and in on_backup.
    for (auto& backup : kept.backups) {
      rpc_settings.backups.push_back({std::move(backup.holder), std::move(backup.key), std::move(backup.credentials)});
    }
    rpc_settings.on_operation = [store = state.get()](std::span<const std::uint8_t> address,
                                                      std::span<const std::uint8_t> operation) {
      return store->keep_operation(address, operation).has_value();
    };
    rpc_settings.on_backup = [store = state.get()](const vumo::devnet::RpcServer::Settings::Backup& backup) {
      return store->keep_backup({backup.holder, backup.key, backup.credentials}).has_value();
    };
  }
  // The document is added to the settings before the service starts, so it is there for the first
  // call that looks up the issuer.
  if (issuer->identity()) {
    auto document = issuer->identity_document(unix_now());
    if (!document) {
      std::cerr << "vumo_devnet: cannot make the issuer's identity document\n";
      return 1;
    }
    rpc_settings.identities.emplace_back(std::move(document->address), std::move(document->genesis));
  }
  auto rpc = vumo::devnet::RpcServer::start(rpc_settings);
  if (!rpc) {
    std::cerr << "vumo_devnet: " << rpc.error() << "\n";
    return 1;
  }

  vumo::devnet::RelayOptions relay_options;
  relay_options.port = flags.relay_port;
  // The relay takes file names, not the loaded text the other services get. Both are empty when
  // TLS is off.
  relay_options.tls_certificate_file = flags.tls_certificate;
  relay_options.tls_private_key_file = flags.tls_key;
  if (state) {
    for (auto& message : kept.messages) {
      relay_options.stored_messages.push_back({std::move(message.recipient), message.timestamp, std::move(message.frame)});
    }
    relay_options.closed_inboxes.assign(kept.closed_inboxes.begin(), kept.closed_inboxes.end());
    relay_options.on_message_stored = [store = state.get()](std::span<const std::uint8_t> recipient,
                                                            std::int64_t timestamp, std::span<const std::uint8_t> frame) {
      return store->keep_message(recipient, timestamp, frame).has_value();
    };
    relay_options.on_inbox_closed = [store = state.get()](std::span<const std::uint8_t> inbox, bool closed) {
      return store->keep_inbox_closed(inbox, closed).has_value();
    };
  }
  vumo::devnet::RelayServer relay(std::move(relay_options));
  // The relay reports a failed start by throwing, while the other services return an error.
  // Catching it here gives the same message and exit status.
  try {
    relay.start();
  } catch (const std::exception& error) {
    std::cerr << "vumo_devnet: " << error.what() << "\n";
    return 1;
  }

  std::unique_ptr<vumo::devnet::AdminServer> admin;
  // parse_flags has made sure that the three file names are there when a port is; whether the
  // files can be read is found out only here.
  if (flags.admin_port) {
    vumo::devnet::AdminServer::Settings admin_settings;
    admin_settings.port = *flags.admin_port;
    std::string key_text;
    if (!read_file(flags.admin_certificate, admin_settings.tls.certificate_pem) ||
        !read_file(flags.admin_key, admin_settings.tls.private_key_pem) ||
        !read_file(flags.admin_auth_key_file, key_text)) {
      std::cerr << "vumo_devnet: cannot read the admin service's certificate, key or authorisation key file\n";
      return 1;
    }
    // The key is the file's first line, as a dotenv-style writer leaves it.
    admin_settings.auth_key = key_text.substr(0, key_text.find_first_of("\r\n"));
    auto started = vumo::devnet::AdminServer::start(std::move(admin_settings));
    if (!started) {
      std::cerr << "vumo_devnet: " << started.error() << "\n";
      return 1;
    }
    admin = std::move(*started);
  }

  // The ports are asked from the services, since a flag of 0 lets the system pick. The line is
  // printed after the last service has started, so a script that waits for it can connect at once.
  std::cout << "vumo_devnet listening on 127.0.0.1: rpc=" << (*rpc)->port() << " object=" << (*objects)->port()
            << " relay=" << relay.port() << " issuer=" << issuer->address_hex();
  if (admin) std::cout << " admin=" << admin->port();
  // endl also flushes; into a pipe the line could otherwise stay in the buffer while the process
  // waits below.
  std::cout << std::endl;

  int received = 0;
  // A signal that came during the start has stayed pending since it was blocked, and is taken here
  // at once. Returning then lets the destructors stop the services.
  sigwait(&stop_signals, &received);
  return 0;
}
