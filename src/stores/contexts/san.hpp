// The pending contexts of the SAN controller's commands: what each method keeps with the job of
// its command and the flow of the controller's reply reads back (stores/pending_context.hpp).
// pool_guid is a decimal number in text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "stores/pending_context.hpp"

namespace ndd::stores::contexts {

// vdc-create-volume: {"vdc","volume_id","pool_name","name","volname"}.
struct VolumeCreateContext {
  std::int32_t vdc = 0;
  std::int32_t volume_id = 0;
  std::string pool_name;
  std::string name;
  std::string volname;

  // Ties each JSON member name to the struct member that holds it. A member declared above but not
  // listed here is neither written nor read back, and renaming a string cuts the link to contexts
  // stored under the old name. The list is static because a reader needs it before it has a filled
  // object.
  static constexpr auto fields() {
    using R = VolumeCreateContext;
    // A tuple and not an array, since the pointers to an integer member and to a text member
    // differ in type.
    return std::tuple{pending::field("vdc", &R::vdc), pending::field("volume_id", &R::volume_id),
                      pending::field("pool_name", &R::pool_name), pending::field("name", &R::name),
                      pending::field("volname", &R::volname)};
  }
};

// vdc-storage-iscsi-configure: {"vdc","qn","pool_name","pool_guid","auth_group"}.
struct IscsiConfigureContext {
  std::int32_t vdc = 0;
  std::string qn;
  std::string pool_name;
  // Text, unlike the integer ids beside it; the check given with its field is what keeps it a
  // number.
  std::string pool_guid;
  // Absent means that the command concerned no authentication group, which stays distinct from a
  // group with id 0.
  std::optional<std::int32_t> auth_group;

  static constexpr auto fields() {
    using R = IscsiConfigureContext;
    // The third argument of pool_guid adds a test of the content: text such as "12a" has the right
    // type but is not decimal. The other members are held to their type alone.
    return std::tuple{pending::field("vdc", &R::vdc), pending::field("qn", &R::qn),
                      pending::field("pool_name", &R::pool_name),
                      pending::field("pool_guid", &R::pool_guid, pending::is_decimal_text),
                      pending::field("auth_group", &R::auth_group)};
  }
};

// iscsi-target-set-auth: {"target_qn","auth_group_id","pool_name"}.
struct TargetSetAuthContext {
  // No vdc is kept here, so a reply flow that needs it has to get it by way of the target or the
  // group.
  std::string target_qn;
  std::int32_t auth_group_id = 0;
  std::string pool_name;

  static constexpr auto fields() {
    using R = TargetSetAuthContext;
    return std::tuple{pending::field("target_qn", &R::target_qn), pending::field("auth_group_id", &R::auth_group_id),
                      pending::field("pool_name", &R::pool_name)};
  }
};

// One credential of an authentication group: {"user","secret","muser","msecret"}, the mutual pair
// optional.
struct AuthSecretRecord {
  std::string user;
  std::string secret;
  // The two mutual members are separate optionals and nothing in this record couples them, so code
  // that uses the pair has to look at both.
  std::optional<std::string> muser;
  std::optional<std::string> msecret;

  static constexpr auto fields() {
    using R = AuthSecretRecord;
    return std::tuple{pending::field("user", &R::user), pending::field("secret", &R::secret),
                      pending::field("muser", &R::muser), pending::field("msecret", &R::msecret)};
  }
};

// iscsi-auth-group-create: {"vdc","id","pool_name","name","secrets"}.
struct AuthGroupCreateContext {
  std::int32_t vdc = 0;
  // The member is called "id" here, while the contexts of iscsi-auth-group-delete and
  // iscsi-target-set-auth call theirs "auth_group_id"; a flow that handles several of these
  // commands must read the right name for each.
  std::int32_t id = 0;
  std::string pool_name;
  std::string name;
  // Each element is written and read through AuthSecretRecord::fields(), so a change to that list
  // changes this context's stored form too.
  std::vector<AuthSecretRecord> secrets;

  static constexpr auto fields() {
    using R = AuthGroupCreateContext;
    return std::tuple{pending::field("vdc", &R::vdc), pending::field("id", &R::id),
                      pending::field("pool_name", &R::pool_name), pending::field("name", &R::name),
                      pending::field("secrets", &R::secrets)};
  }
};

// iscsi-auth-group-delete: {"auth_group_id","pool_name"}.
struct AuthGroupDeleteContext {
  // The id and the pool name are all that is kept of the deleted group; its name, vdc and secrets
  // cannot be recovered from this context.
  std::int32_t auth_group_id = 0;
  std::string pool_name;

  static constexpr auto fields() {
    using R = AuthGroupDeleteContext;
    return std::tuple{pending::field("auth_group_id", &R::auth_group_id), pending::field("pool_name", &R::pool_name)};
  }
};

// A portal: {"ip","port"}.
struct PortalRef {
  std::string ip;
  std::int32_t port = 0;

  static constexpr auto fields() {
    using R = PortalRef;
    return std::tuple{pending::field("ip", &R::ip), pending::field("port", &R::port)};
  }
};

// iscsi-portal-group-create: {"group_id","pool_name","name","pool_guid","portals"}.
struct PortalGroupCreateContext {
  std::int32_t group_id = 0;
  std::string pool_name;
  std::string name;
  std::string pool_guid;
  // A list of nested objects, one for each portal, whose members come from PortalRef::fields().
  std::vector<PortalRef> portals;

  static constexpr auto fields() {
    using R = PortalGroupCreateContext;
    // pool_guid gets the same decimal check as in the vdc-storage-iscsi-configure context, so both
    // flows can rely on the same form.
    return std::tuple{pending::field("group_id", &R::group_id), pending::field("pool_name", &R::pool_name),
                      pending::field("name", &R::name),
                      pending::field("pool_guid", &R::pool_guid, pending::is_decimal_text),
                      pending::field("portals", &R::portals)};
  }
};

// iscsi-portal-group-delete: {"group_id","pool_name"}.
struct PortalGroupDeleteContext {
  std::int32_t group_id = 0;
  std::string pool_name;

  static constexpr auto fields() {
    using R = PortalGroupDeleteContext;
    return std::tuple{pending::field("group_id", &R::group_id), pending::field("pool_name", &R::pool_name)};
  }
};

// iscsi-initiator-group-create: {"vdc","ig_id","pool_name","name","iqns","netmasks"}; a netmask is
// an address with an optional prefix length.
struct InitiatorGroupCreateContext {
  std::int32_t vdc = 0;
  std::int32_t ig_id = 0;
  std::string pool_name;
  std::string name;
  // Two independent lists of plain strings: their lengths may differ, and an entry of one is not
  // paired with the entry at the same position in the other.
  std::vector<std::string> iqns;
  std::vector<std::string> netmasks;

  static constexpr auto fields() {
    using R = InitiatorGroupCreateContext;
    return std::tuple{pending::field("vdc", &R::vdc),         pending::field("ig_id", &R::ig_id),
                      pending::field("pool_name", &R::pool_name), pending::field("name", &R::name),
                      pending::field("iqns", &R::iqns),       pending::field("netmasks", &R::netmasks)};
  }
};

// iscsi-initiator-group-delete: {"ig_id","pool_name"}.
struct InitiatorGroupDeleteContext {
  std::int32_t ig_id = 0;
  std::string pool_name;

  static constexpr auto fields() {
    using R = InitiatorGroupDeleteContext;
    return std::tuple{pending::field("ig_id", &R::ig_id), pending::field("pool_name", &R::pool_name)};
  }
};

}  // namespace ndd::stores::contexts
