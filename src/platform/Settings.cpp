#include "platform/Settings.h"

#include "platform/Bundle.h"
#include "quillmeter/BuildSettings.h"

namespace quillmeter {

Settings Settings::compiled(std::filesystem::path resources) {
    Settings s;
    s.bundleId = build::kBundleId;
    s.teamId = build::kTeamId;
    s.attestationTag = build::kAttestationTag;
    s.publishURL = build::kPublishURL;
    s.publishHost = build::kPublishHost;
    s.claudeHost = build::kClaudeHost;
    s.chatgptHost = build::kChatGPTHost;
    s.githubWebHost = build::kGitHubWebHost;
    s.githubAPIHost = build::kGitHubAPIHost;
    s.oauthClientId = build::kOAuthClientId;
    s.version = build::kVersion;
    s.build = build::kBuild;
    s.updateKey = build::kUpdateKey;
    s.resources = std::move(resources);
    return s;
}

Settings Settings::compiled() {
    return compiled(Bundle::current().resources());
}

}  // namespace quillmeter
