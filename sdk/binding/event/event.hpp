#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

// The records the callbacks hand to the console's handlers, and anonymous messages.
namespace vumo::binding::event {

class Reference : public internal::Wrapper<vumo_reference, vumo_reference_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Reference newReference(vumo_reference* handle) { return Reference(internal::adopt, handle); }

class Message : public internal::Wrapper<vumo_message, vumo_message_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Message newMessage(vumo_message* handle) { return Message(internal::adopt, handle); }

class Commit : public internal::Wrapper<vumo_commit, vumo_commit_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Commit newCommit(vumo_commit* handle) { return Commit(internal::adopt, handle); }

class KeyPackage : public internal::Wrapper<vumo_key_package, vumo_key_package_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline KeyPackage newKeyPackage(vumo_key_package* handle) { return KeyPackage(internal::adopt, handle); }

class Proposal : public internal::Wrapper<vumo_proposal, vumo_proposal_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Proposal newProposal(vumo_proposal* handle) { return Proposal(internal::adopt, handle); }

class Welcome : public internal::Wrapper<vumo_welcome, vumo_welcome_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Welcome newWelcome(vumo_welcome* handle) { return Welcome(internal::adopt, handle); }

class AnonymousMessage : public internal::Wrapper<vumo_anonymous_message, vumo_anonymous_message_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline AnonymousMessage newAnonymousMessage(vumo_anonymous_message* handle) { return AnonymousMessage(internal::adopt, handle); }

}  // namespace vumo::binding::event
