// The typed framework actions: the only way handlers act on the framework.
// Each operation turns QQ and group numbers given as decimal texts into
// numbers (NumericID), checks its own arguments, builds the parameter object of
// one named SDK action, sends it through Call and converts the answer. An
// operation that fails a check sends nothing; an error of Call is returned
// unchanged. Ids go out as unsigned 64-bit JSON numbers.
//
// The framework client derives from TypedActions and supplies Call; tests
// derive a fake that records what would be sent.
//
// Thread safety: the operations keep no state of their own and may run on any
// thread at the same time, as far as the derived Call allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace sdk {

// What a group send returns: the handle to recall the bot's message later.
// Both zero when the framework accepted the message without returning a
// handle: the message was delivered and must not be sent again, it just
// cannot be recalled.
struct MessageRef {
  uint64_t MsgSeq = 0;     // msg_seq
  uint64_t MsgRandom = 0;  // msg_random

  bool Recallable() const { return MsgSeq != 0 && MsgRandom != 0; }
  bool operator==(const MessageRef&) const = default;
};

// {"msg_seq": N, "msg_random": N} (found by nlohmann::json through ADL).
void to_json(nlohmann::json& j, const MessageRef& ref);

class TypedActions {
 public:
  virtual ~TypedActions() = default;

  // Sends one action and returns the answer's data (see Client::Call).
  virtual base::Result<nlohmann::json> Call(const base::ContextPtr& ctx, std::string_view action,
                                            const nlohmann::json& params) = 0;
  // Sends get_group_member_list with params and parses the answer's list.
  // Through Call unless overridden by an implementation that can read the
  // list without decoding the whole answer first.
  virtual base::Result<std::vector<Member>> CallMembers(const base::ContextPtr& ctx, const nlohmann::json& params);

  // Bot accounts.
  base::Result<std::vector<Bot>> Bots(const base::ContextPtr& ctx);
  // The answer must be the bot object itself and name exactly the trimmed
  // self; its OnlineTime falls back to its LoginTime.
  base::Result<Bot> BotInfo(const base::ContextPtr& ctx, std::string_view self);
  base::Result<nlohmann::json> LoginAccount(const base::ContextPtr& ctx, std::string_view self);
  base::Result<nlohmann::json> OfflineAccount(const base::ContextPtr& ctx, std::string_view self);

  // Lists.
  base::Result<std::vector<Member>> Members(const base::ContextPtr& ctx, std::string_view self,
                                            std::string_view group);
  base::Result<std::vector<Group>> Groups(const base::ContextPtr& ctx, std::string_view self);
  base::Result<std::vector<GroupNotification>> GroupNotifications(const base::ContextPtr& ctx,
                                                                  std::string_view self);

  // Group sends. A send the framework accepted never fails afterwards: an
  // answer without msg_seq/msg_random is logged and gives a MessageRef that is
  // not Recallable().
  base::Result<MessageRef> SendGroupWithRef(const base::ContextPtr& ctx, std::string_view self,
                                            std::string_view group, std::string_view text);
  base::Result<MessageRef> SendGroupSegmentsWithRef(const base::ContextPtr& ctx, std::string_view self,
                                                    std::string_view group,
                                                    const std::vector<Segment>& segments);
  // Uploads return the media segment to put into the next message.
  base::Result<Segment> UploadGroupVoice(const base::ContextPtr& ctx, std::string_view self,
                                         std::string_view group, std::string_view path);
  base::Result<MessageRef> SendGroupVoice(const base::ContextPtr& ctx, std::string_view self,
                                          std::string_view group, std::string_view path);
  base::Result<Segment> UploadGroupImage(const base::ContextPtr& ctx, std::string_view self,
                                         std::string_view group, std::string_view path);

  // Private chat.
  base::Status SendFriend(const base::ContextPtr& ctx, std::string_view self, std::string_view user,
                          std::string_view text);
  base::Status SendFriendSegments(const base::ContextPtr& ctx, std::string_view self,
                                  std::string_view user, const std::vector<Segment>& segments);
  base::Result<Segment> UploadFriendImage(const base::ContextPtr& ctx, std::string_view self,
                                          std::string_view user, std::string_view path);

  // Profile cards. A blank target asks for the bot's own card.
  base::Result<nlohmann::json> SummaryCard(const base::ContextPtr& ctx, std::string_view self,
                                           std::string_view target);
  base::Status LikeSummaryCard(const base::ContextPtr& ctx, std::string_view self,
                               std::string_view target, int64_t count);

  // Group administration.
  base::Status KickGroupMember(const base::ContextPtr& ctx, std::string_view self,
                               std::string_view group, std::string_view user, bool reject_add_request);
  base::Status SetGroupSpecialTitle(const base::ContextPtr& ctx, std::string_view self,
                                    std::string_view group, std::string_view user,
                                    std::string_view title);
  base::Status SetGroupMute(const base::ContextPtr& ctx, std::string_view self, std::string_view group,
                            std::string_view target, int64_t seconds);
  base::Status SetGroupMuteAll(const base::ContextPtr& ctx, std::string_view self,
                               std::string_view group, bool mute);
  base::Status SetGroupAdmin(const base::ContextPtr& ctx, std::string_view self,
                             std::string_view group, std::string_view target, bool set_admin);
  base::Status RecallGroupMessage(const base::ContextPtr& ctx, std::string_view self,
                                  std::string_view group, uint64_t msg_seq, uint64_t msg_random);
  base::Status GroupSign(const base::ContextPtr& ctx, std::string_view self, std::string_view group);

  // Join requests and invitations, answered from the request's Event (or one
  // filled from a GroupNotification).
  base::Status ApproveGroupApply(const base::ContextPtr& ctx, const Event& event);
  base::Status RejectGroupApply(const base::ContextPtr& ctx, std::string_view reason,
                                const Event& event);
  // msg_seq 0 leaves msgseq out.
  base::Status ApproveGroupInvite(const base::ContextPtr& ctx, std::string_view self,
                                  std::string_view group, uint64_t msg_seq);

 protected:
  // Where a delivered send without a recall handle is logged; none by default.
  virtual base::Logger* actionsLogger() const { return nullptr; }

 private:
  base::Result<MessageRef> sendGroupMessage(const base::ContextPtr& ctx, std::string_view self,
                                            std::string_view group, nlohmann::json message);
  base::Result<Segment> uploadGroupMedia(const base::ContextPtr& ctx, std::string_view action,
                                         std::string_view kind, std::string_view self,
                                         std::string_view group, std::string_view path);
  base::Status groupApply(const base::ContextPtr& ctx, std::string_view action, const Event& event,
                          const std::string* reason);
};

// The request_extra to hand back for a join request: absent when its scalar
// text is empty; an unsigned decimal text as that number; other text as the
// trimmed text; any other value (a negative or fractional number) unchanged.
std::optional<nlohmann::json> groupApplyRequestExtra(const SharedJson& extra);

// msg_seq (or seq) and msg_random (or random) of a send's answer; both zero
// unless both are present and non-zero.
MessageRef parseMessageRef(const nlohmann::json& data);

// The media segment of an upload's answer: its "type" must equal kind and its
// "data" must hold a non-blank file_id; nullopt otherwise.
std::optional<Segment> parseUploadedSegment(const nlohmann::json& data, std::string_view kind);

}  // namespace sdk
