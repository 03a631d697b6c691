/*
 * Cuts a transcript into pieces and, when a new text arrives, turns the difference from the old
 * pieces into the smallest run of row changes at the end: kept rows, replaced rows, then rows
 * added or removed.
 */
#include "ui/popover/session/transcript_chunk_model.h"

namespace mirel::ui::popover {

std::vector<QString> cutTranscript(const QString& text, qsizetype from) {
  std::vector<QString> out;
  qsizetype pos = from;
  while (pos < text.size()) {
    qsizetype end = text.size();
    // With white space at 2003 and 4010 in a text of 4500 characters, the pieces are 0 to 2003,
    // 2004 to 4010 and 4011 to 4499. Without white space past the minimum length, the rest becomes
    // one piece.
    for (qsizetype i = pos + TranscriptChunkModel::kChunkCharacters; i < text.size(); ++i) {
      if (text.at(i).isSpace()) {
        end = i + 1;
        break;
      }
    }
    out.push_back(text.mid(pos, end - pos));
    pos = end;
  }
  return out;
}

TranscriptChunkModel::TranscriptChunkModel(QObject* parent) : QAbstractListModel(parent) {}

void TranscriptChunkModel::setText(const QString& text) {
  // Whole pieces that still open the text stay; the last one never does,
  // since growth may move where it ends.
  std::size_t keep = 0;
  qsizetype pos = 0;
  while (keep + 1 < chunks_.size()) {
    const QString& chunk = chunks_[keep];
    if (QStringView(text).mid(pos, chunk.size()) != chunk) break;
    pos += chunk.size();
    ++keep;
  }
  // A kept piece ends at a point that depends on its own characters alone, so cutting from pos
  // gives the same pieces as cutting the whole text again.
  std::vector<QString> tail = cutTranscript(text, pos);
  const std::size_t oldRows = chunks_.size(), newRows = keep + tail.size();
  const std::size_t common = std::min(oldRows, newRows);
  // Rows present before and after: replaced in place, signalled when they differ.
  for (std::size_t row = keep; row < common; ++row) {
    QString& slot = chunks_[row];
    QString& fresh = tail[row - keep];
    if (slot == fresh) continue;
    slot = std::move(fresh);
    const QModelIndex at = index(static_cast<int>(row));
    Q_EMIT dataChanged(at, at, {textRole});
  }
  // If three pieces become four by growth, row 2 was replaced above and row 3 is inserted here.
  // The vector changes between the begin and end calls, as attached views require.
  if (newRows > oldRows) {
    beginInsertRows({}, static_cast<int>(oldRows), static_cast<int>(newRows - 1));
    for (std::size_t row = oldRows; row < newRows; ++row) chunks_.push_back(std::move(tail[row - keep]));
    endInsertRows();
  } else if (newRows < oldRows) {
    beginRemoveRows({}, static_cast<int>(newRows), static_cast<int>(oldRows - 1));
    chunks_.resize(newRows);
    endRemoveRows();
  }
}

int TranscriptChunkModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(chunks_.size());
}

QVariant TranscriptChunkModel::data(const QModelIndex& index, int role) const {
  if (role != textRole || !index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  return chunks_[static_cast<std::size_t>(index.row())];
}

QHash<int, QByteArray> TranscriptChunkModel::roleNames() const { return {{textRole, "chunk"}}; }

}  // namespace mirel::ui::popover
