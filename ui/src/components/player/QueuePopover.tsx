import { useEffect, useRef, useState } from "react";
import { DndContext, useDraggable, useDroppable, type DragEndEvent } from "@dnd-kit/core";
import { useTranslate } from "../../lib/i18n";
import { DRAG_REGION_ATTRIBUTE } from "../../lib/native";
import { logAndNotify } from "../../lib/notify";
import { player, usePlayerState, type PlayerState } from "../../lib/player";
import type { Track } from "../../lib/types";
import { Cover } from "../Cover";
import { IconButton } from "../IconButton";
import { Message } from "../Message";
import { TracksSummary } from "../TracksSummary";
import { Button } from "../widgets";
import { useTrackDragSensors } from "../TracksList/dragSensors";
import { moveEntry } from "../TracksList/selection";
import styles from "./player.module.css";

export const QUEUE_PAGE_SIZE = 20;
const drag = { [DRAG_REGION_ATTRIBUTE]: "" };
const selectQueue = (state: PlayerState) => state.queue;
const selectCursor = (state: PlayerState) => state.queueCursor;

// Rows are told apart by their place in the queue, not by track id, so a
// track that stands twice is dragged and dropped as the entry it is.
const dragId = (index: number) => `queue-${index}`;
const indexOf = (id: string | number) => Number(String(id).slice("queue-".length));

function QueueRow({ track, index, cursor }: { track: Track; index: number; cursor: number }) {
  const at = cursor + index + 1;
  const id = dragId(at);
  const { setNodeRef: setDragRef, attributes, listeners, isDragging } = useDraggable({ id, data: { type: "queue-track" } });
  const { setNodeRef: setDropRef, isOver } = useDroppable({ id, data: { type: "queue-track" } });
  const classes = [styles.queueRow];
  if (index > 0) classes.push(styles.queueRowDashed);
  if (isDragging) classes.push(styles.queueRowDragged);
  if (isOver && !isDragging) classes.push(styles.queueRowOver);
  return (
    <div
      ref={(node) => {
        setDragRef(node);
        setDropRef(node);
      }}
      {...attributes}
      {...listeners}
      className={classes.join(" ")}
      data-queue-index={index}
      onDoubleClick={() => void player.startFromQueue(at).catch((error) => logAndNotify(error))}
    >
      <div className={styles.queueCover}>
        <Cover track={track} iconSize={12} />
      </div>
      <div className={styles.queueText}>
        {/* Names each in their own direction: see the playing bar. */}
        <div className={styles.queueTitle} dir="auto">
          {track.title}
        </div>
        <div className={styles.queueSub}>
          <bdi>{track.artists.join(", ")}</bdi> - <bdi>{track.album}</bdi>
        </div>
      </div>
      <button
        type="button"
        className={styles.queueRemove}
        onMouseDown={(event) => event.stopPropagation()}
        onTouchStart={(event) => event.stopPropagation()}
        onClick={() => player.removeFromQueue(index)}
      >
        ×
      </button>
    </div>
  );
}

export function QueuePopover() {
  const queue = usePlayerState(selectQueue);
  const cursor = usePlayerState(selectCursor);
  const [shown, setShown] = useState(QUEUE_PAGE_SIZE);
  const sensors = useTrackDragSensors();

  if (cursor === null || cursor >= queue.length - 1) {
    return (
      <div className={styles.queuePanel}>
        <div className={styles.queueEmpty}>
          <Message id="1qOdTf" />
        </div>
      </div>
    );
  }
  const upcoming = queue.slice(cursor + 1);
  const duration = upcoming.reduce((sum, track) => sum + track.duration, 0);

  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over || over.id === active.id) return;
    const current = player.getQueue();
    player.setQueue(moveEntry(current, indexOf(active.id), indexOf(over.id)));
  };

  return (
    <div className={styles.queuePanel}>
      <div className={styles.queueHeader}>
        <Button bSize="small" onClick={() => player.clearQueue()}>
          <Message id="xPrua0" />
        </Button>
        <span className={styles.queueSummary}>
          <TracksSummary count={upcoming.length} duration={duration} />
        </span>
      </div>
      <div className={styles.queueList}>
        <DndContext sensors={sensors} onDragEnd={onDragEnd}>
          {upcoming.slice(0, shown).map((track, index) => (
            <QueueRow key={dragId(cursor + index + 1)} track={track} index={index} cursor={cursor} />
          ))}
        </DndContext>
        {upcoming.length > shown && (
          <Button block onClick={() => setShown((n) => Math.min(n + QUEUE_PAGE_SIZE, upcoming.length))}>
            <Message id="FJ9qCF" />
          </Button>
        )}
      </div>
    </div>
  );
}

export function QueueButton() {
  const translate = useTranslate();
  const [open, setOpen] = useState(false);
  const wrapper = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (wrapper.current && !wrapper.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div ref={wrapper} className={styles.queueButton} {...drag}>
      <IconButton
        label={translate("b24kPi")}
        icon="list"
        iconSize={20}
        aria-expanded={open}
        // Its tooltip would stand over the open queue.
        hideTooltip={open}
        onClick={() => setOpen((value) => !value)}
        {...drag}
      />
      {open && (
        <div className={styles.queuePopup} role="dialog" aria-label={translate("b24kPi")}>
          <QueuePopover />
        </div>
      )}
    </div>
  );
}
