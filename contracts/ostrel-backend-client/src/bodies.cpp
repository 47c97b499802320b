/*
 * Turns a workspace-creation record into JSON text, appended by BodyWriter to the string that is
 * returned once the object is closed.
 */
#include "ostrel_backend_client/bodies.hpp"

#include "json_reader/writer.hpp"

namespace ostrel_backend_client::client {

std::string write_create_workspace(const CreateWorkspaceModel& body) {
  std::string out;
  json_reader::BodyWriter w(out);
  w.begin_object().key("organization_id").uuid(body.organization_id).key("name").string(body.name).end_object();
  return out;
}

}  // namespace ostrel_backend_client::client
