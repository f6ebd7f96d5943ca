#pragma once
// The settings store as the rest of the program sees it. Readers get copies of
// the in-memory records and never touch the file; the two Note operations
// write through at once. Safe from any thread.
#include "base/error.h"
#include "ta/model_files.h"

namespace duck {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual base::Error Close() = 0;
  virtual ta::DiffusionFile DiffusionFile() = 0;
  virtual ta::ModelFile GGUFile() = 0;
  virtual base::Error NoteDiffusionFile(const ta::DiffusionFile& f) = 0;
  virtual base::Error NoteGGUFPath(const ta::ModelFile& f) = 0;
};

}  // namespace duck
