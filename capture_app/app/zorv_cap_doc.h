// CZorvCapDoc: the program's single document. It holds no data: a new
// document is always empty, and saving or opening reads and writes nothing.
#pragma once

#include <QString>

namespace zorvcap {

class CZorvCapDoc {
 public:
  bool OnNewDocument() { return true; }
  // Open: nothing to read; the file must exist, as a document's file does.
  bool OnOpenDocument(const QString& path);
  // Save: the document's content, which is empty.
  bool OnSaveDocument(const QString& path);
};

}  // namespace zorvcap
