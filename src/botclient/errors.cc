/*
 * Defines the kit's fixed errors, each as a static inside its function. It is built on the first
 * call, once even if threads race, and later calls return the same object, so other static
 * initialisers can use it too.
 */
#include "botclient/errors.h"

namespace kavex::botclient {

const base::Error& ErrConnectionClosed() {
  static const base::Error err = base::Error::New("grpc connection closed by the server");
  return err;
}
const base::Error& ErrStreamError() {
  static const base::Error err = base::Error::New("grpc stream error");
  return err;
}
const base::Error& ErrInvalidSnapshot() {
  static const base::Error err = base::Error::New("invalid snapshot state (nil)");
  return err;
}
const base::Error& ErrPlayerNotFound() {
  static const base::Error err = base::Error::New("player not found in the game snapshot");
  return err;
}
const base::Error& ErrNoBall() {
  static const base::Error err = base::Error::New("no ball found in the snapshot");
  return err;
}

}  // namespace kavex::botclient
