/*
 * Keeps one shared error node, so Is() can recognise it.
 */
#include "core/interfaces/core_llm.h"

namespace core {

const base::Error& ErrContextLengthExceeded() {
  static const base::Error err = base::Error::New("context length exceeded");
  return err;
}

}  // namespace core
