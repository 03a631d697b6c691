#pragma once
// A long transcript as consecutive pieces of about two thousand characters,
// cut after white space, for a view that shows each piece as its own text
// item: when the transcript grows at its end only the last piece changes
// (and new ones follow), so the view lays out a few lines per new segment
// instead of the whole text.
#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace mirel::ui::popover {

class TranscriptChunkModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The live panel fills its transcript pieces")

 public:
  enum Role { textRole = Qt::UserRole + 1 };
  static constexpr qsizetype kChunkCharacters = 2000;
  explicit TranscriptChunkModel(QObject* parent = nullptr);

  // Rows whose text is unchanged stay untouched.
  void setText(const QString& text);
  const std::vector<QString>& chunks() const { return chunks_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<QString> chunks_;
};

// The pieces of `text` from `from` on: each at least kChunkCharacters long,
// ending just after the first white space past that length; the last takes
// the rest. Concatenated they give the text back.
std::vector<QString> cutTranscript(const QString& text, qsizetype from = 0);

}  // namespace mirel::ui::popover
