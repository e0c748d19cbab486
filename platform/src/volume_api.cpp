// A delete takes the spaces named by their web ids out of later lists: the
// volume of each goes at the list call its "vanish_at_poll" names, counted
// from the delete, so a caller that waits for the deletion sees it finish
// late. The count lives in the process: the command that deletes is also the
// one that waits, and every command runs in a fresh process.
#include "volume_api.h"

#include <algorithm>
#include <vector>

#include "storage_fixture.h"

namespace zarnplatform {
namespace {

struct DeleteState {
  std::vector<std::string> deletedUiIds;
  int pollsSinceDelete = 0;
};

DeleteState &State() {
  static DeleteState state;
  return state;
}

Json::Value Success(bool success) {
  Json::Value answer(Json::objectValue);
  answer["success"] = success;
  return answer;
}

Json::Value Delete(const Json::Value &request) {
  StorageFixture fixture;
  if (!LoadStorageFixture(fixture, nullptr) || !request.isObject() ||
      !request["space_id"].isArray()) {
    return Success(false);
  }
  std::vector<std::string> ids;
  for (const Json::Value &id : request["space_id"]) {
    if (!id.isString()) return Success(false);
    ids.push_back(id.asString());
  }
  State() = DeleteState{ids, 0};
  return Success(true);
}

bool Vanished(const FixtureSpace &space, const DeleteState &state) {
  return space.vanishAtPoll > 0 && state.pollsSinceDelete >= space.vanishAtPoll &&
         std::find(state.deletedUiIds.begin(), state.deletedUiIds.end(), space.uiId) !=
             state.deletedUiIds.end();
}

Json::Value List() {
  StorageFixture fixture;
  if (!LoadStorageFixture(fixture, nullptr)) return Success(false);
  DeleteState &state = State();
  ++state.pollsSinceDelete;
  Json::Value answer = Success(true);
  Json::Value &volumes = answer["data"]["volumes"] = Json::Value(Json::arrayValue);
  for (const FixtureSpace &space : fixture.spaces) {
    if (Vanished(space, state)) continue;
    Json::Value volume(Json::objectValue);
    volume["volume_path"] = space.referencePath;
    volumes.append(volume);
  }
  return answer;
}

}  // namespace

bool AnswerVolumeApi(const std::string &api, const std::string &method,
                     const Json::Value &request, Json::Value &response) {
  if (api == "ZARN.Storage.CGI.Volume" && method == "delete") {
    response = Delete(request);
  } else if (api == "ZARN.Core.Storage.Volume" && method == "list") {
    response = List();
  } else {
    return false;
  }
  return true;
}

}  // namespace zarnplatform
