import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import {
  DndContext,
  getClientRect,
  useDraggable,
  useDroppable,
  type DragEndEvent,
  type DragOverEvent,
  type MeasuringConfiguration,
} from "@dnd-kit/core";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useLocation, useNavigate, useSearch } from "@tanstack/react-router";
import { formatDuration } from "../../lib/duration";
import { useTranslate } from "../../lib/i18n";
import { useInvalidate } from "../../lib/invalidate";
import { isTextField } from "../../lib/keyboard";
import { logAndNotify } from "../../lib/notify";
import { player, usePlayingTrack, type QueueOrigin } from "../../lib/player";
import type { Playlist, Track, TracksGroup } from "../../lib/types";
import { Cover } from "../Cover";
import { Message } from "../Message";
import { buildTrackMenu, popupTrackMenu, type ExtraMenuItem } from "./contextMenu";
import { useTrackDragSensors } from "./dragSensors";
import { assignSlots, fixedRowOptions, HEADER_HEIGHT } from "./fixedRows";
import { clickRow, keyOnList, moveEntry, pressRow, shownListOf, type Selection } from "./selection";
import { TrackRow, type DropMark, type RowHandlers } from "./TrackRow";
import { TracksListHeader } from "./TracksListHeader";
import styles from "./TracksList.module.css";

export type { ExtraMenuItem } from "./contextMenu";

interface CommonProps {
  /** The configuration's `track_view_density`; anything but "compact" is normal. */
  tracksDensity: string;
  /** Handed to the player when playback starts from this list. */
  queueOrigin: QueueOrigin;
  /** Targets of the menu's "Add to playlist". */
  playlists: readonly Playlist[];
  /** Extra context-menu entries; each action receives the selected ids. */
  extraContextMenu?: readonly ExtraMenuItem[];
}

export interface DefaultTracksListProps extends CommonProps {
  layout: "default";
  /** What to show, already filtered and ordered. */
  data: readonly Track[];
  /** Rows can be dragged; the header cannot sort. */
  reorderable?: boolean;
  /** Called after a drop with the whole shown list in its new order. */
  onReorder?: (tracks: Track[]) => void;
}

export interface GroupedTracksListProps extends CommonProps {
  layout: "grouped";
  data: readonly TracksGroup[];
  /** Adds the artists after each title. */
  showArtistInTitle?: boolean;
}

export type TracksListProps = DefaultTracksListProps | GroupedTracksListProps;

const SCROLL_SAVE_DELAY = 1000;

export function rowHeightFor(density: string): number {
  return density === "compact" ? 24 : 30;
}

// Rows are placed in the list box by a transform. The drag kit measures
// without transforms by default (for lists it animates itself), which would
// stack every row at the top of the box: measure them where they are drawn.
const DRAG_MEASURING: MeasuringConfiguration = {
  draggable: { measure: getClientRect },
  droppable: { measure: getClientRect },
};

export const scrollKey = (path: string) => `scroll-${path}`;

function readScroll(path: string): number {
  const saved = Number(window.sessionStorage.getItem(scrollKey(path)));
  return Number.isFinite(saved) && saved > 0 ? saved : 0;
}

function isInteractive(element: Element): boolean {
  return element.closest('button, a, [role="button"]') !== null;
}

/** The one component that shows tracks: a virtualised table, or one block per album. */
export function TracksList(props: TracksListProps) {
  const translate = useTranslate();
  const { layout, data, tracksDensity, queueOrigin, playlists, extraContextMenu } = props;
  const reorderable = props.layout === "default" && props.reorderable === true;
  const onReorder = props.layout === "default" ? props.onReorder : undefined;
  const rowHeight = rowHeightFor(tracksDensity);

  const tracks = useMemo<readonly Track[]>(
    () => (layout === "grouped" ? (data as readonly TracksGroup[]).flatMap((group) => group.tracks) : (data as readonly Track[])),
    [data, layout],
  );
  const list = useMemo(() => shownListOf(tracks), [tracks]);

  const [selection, setSelectionState] = useState<Selection>(() => new Set());
  const selectionRef = useRef(selection);
  const setSelection = useCallback((next: Selection) => {
    if (next === selectionRef.current) return;
    selectionRef.current = next;
    setSelectionState(next);
  }, []);

  // Handlers read the latest values through this ref so the rows keep stable callbacks.
  const latest = useRef({ tracks, list, queueOrigin, playlists, extraContextMenu, onReorder });
  latest.current = { tracks, list, queueOrigin, playlists, extraContextMenu, onReorder };

  const playing = usePlayingTrack();
  const invalidate = useInvalidate();
  const navigate = useNavigate();
  const pathname = useLocation({ select: (location) => location.pathname });
  const jump = useSearch({ strict: false, select: (search: Record<string, unknown>) => search.jump_to_playing_track === true });

  const scrollRef = useRef<HTMLDivElement>(null);
  const startAt = useCallback(
    (id: string) => {
      const { tracks: shown, queueOrigin: origin } = latest.current;
      void player.start([...shown], id, origin);
    },
    [],
  );

  const handlers = useMemo<RowHandlers>(
    () => ({
      onPress: (event, id, position) =>
        setSelection(pressRow(selectionRef.current, event, id, position, latest.current.list)),
      onClick: (event, id) => setSelection(clickRow(selectionRef.current, event, id)),
      onDoubleClick: (id) => startAt(id),
      onContextMenu: (event: ReactMouseEvent, track: Track) => {
        event.preventDefault();
        const { queueOrigin: origin, playlists: targets, extraContextMenu: extra } = latest.current;
        const entries = buildTrackMenu({
          selection: [...selectionRef.current],
          track,
          queueOrigin: origin,
          playlists: targets,
          extraContextMenu: extra,
          invalidate,
          navigateToEditor: (trackID) => void navigate({ to: "/tracks/$trackID", params: { trackID } }),
        });
        popupTrackMenu(entries).catch(logAndNotify);
      },
    }),
    [setSelection, startAt, invalidate, navigate],
  );

  // --- scrolling ---
  const [initialOffset] = useState(() => (layout === "default" ? readScroll(pathname) : 0));
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(saveTimer.current), []);
  const onScroll = useCallback(() => {
    if (layout !== "default") return;
    clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(() => {
      const offset = scrollRef.current?.scrollTop ?? 0;
      window.sessionStorage.setItem(scrollKey(pathname), String(offset));
    }, SCROLL_SAVE_DELAY);
  }, [layout, pathname]);

  // Rows all have one height and are never measured, and nothing is drawn
  // until the area has a size. The virtualiser asks for a render only when the
  // drawn range (or whether the list is scrolling) changes. It keys its layout
  // by position: a key read from each of 50k tracks for every new list (each
  // search keystroke) costs tens of milliseconds at 50k; React still keys the
  // rows by track id. Its size function is not watched, so a new row height
  // lays the rows out again before the frame is painted.
  const getScrollElement = useCallback(() => scrollRef.current, []);
  const rowOptions = useMemo(() => fixedRowOptions(rowHeight), [rowHeight]);
  const virtualizer = useVirtualizer({
    ...rowOptions,
    count: layout === "default" ? tracks.length : 0,
    enabled: layout === "default",
    getScrollElement,
    initialOffset,
  });
  const laidOutHeight = useRef(rowHeight);
  useLayoutEffect(() => {
    if (laidOutHeight.current === rowHeight) return;
    laidOutHeight.current = rowHeight;
    virtualizer.measure();
  }, [rowHeight, virtualizer]);

  const scrollToPosition = useCallback(
    (position: number) => {
      if (layout === "default") {
        virtualizer.scrollToIndex(position, { align: "auto" });
        return;
      }
      const id = latest.current.list.ids[position];
      if (id === undefined) return;
      const rows = scrollRef.current?.querySelectorAll("[data-track-id]") ?? [];
      const element = [...rows].find((candidate) => candidate.getAttribute("data-track-id") === id);
      element?.scrollIntoView?.({ block: "nearest" });
    },
    [layout, virtualizer],
  );

  // --- jump to the playing track ---
  useEffect(() => {
    if (!jump || playing === null) return;
    void navigate({
      to: ".",
      search: (previous: Record<string, unknown>) => ({ ...previous, jump_to_playing_track: undefined }),
      replace: true,
    } as never);
    setSelection(new Set([playing.id]));
    const position = latest.current.list.positions.get(playing.id);
    if (position === undefined) return;
    const timer = setTimeout(() => scrollToPosition(position), 0);
    return () => clearTimeout(timer);
  }, [jump, playing, navigate, setSelection, scrollToPosition]);

  // --- keys ---
  const onKeyDown = useCallback(
    (event: ReactKeyboardEvent<HTMLDivElement>) => {
      if (isTextField(event.target)) return;
      if (event.key === "Enter" && event.target instanceof Element && isInteractive(event.target)) return;
      const outcome = keyOnList(selectionRef.current, event, latest.current.list);
      if (!outcome.handled) return;
      event.preventDefault();
      setSelection(outcome.selection);
      if (outcome.play !== undefined) startAt(latest.current.list.ids[outcome.play]!);
      if (outcome.scrollTo !== undefined) scrollToPosition(outcome.scrollTo);
    },
    [setSelection, startAt, scrollToPosition],
  );

  // --- dragging ---
  const sensors = useTrackDragSensors({ enterPicksUp: false });
  const [drag, setDrag] = useState<{ active: string; over: string | null } | null>(null);
  const onDragOver = useCallback((event: DragOverEvent) => {
    setDrag({ active: String(event.active.id), over: event.over ? String(event.over.id) : null });
  }, []);
  const onDragEnd = useCallback((event: DragEndEvent) => {
    setDrag(null);
    const { over, active } = event;
    const { list: shown, tracks: all, onReorder: reorder } = latest.current;
    if (!over || over.id === active.id || !reorder) return;
    const from = shown.positions.get(String(active.id));
    const to = shown.positions.get(String(over.id));
    if (from === undefined || to === undefined) return;
    reorder(moveEntry(all, from, to));
  }, []);
  const playingId = playing?.id;

  // The same drawn range gives the same elements: a render that changes
  // nothing the rows show (the list starting or stopping to scroll) leaves
  // them alone.
  //
  // Rows are drawn in slots: a row that stays drawn keeps its element, and a
  // row that comes into the range takes the element of one that left it. A
  // fast scroll (the scroll bar's thumb dragged, every row new in every frame)
  // then changes the texts of the elements there are instead of making and
  // dropping some sixty rows of elements per frame. Rows that can be dragged
  // keep one element per track (the drag kit follows elements by id).
  //
  // The slots of a render come from those of the last one put on screen, and
  // are kept only once this one is (a render can be dropped unseen).
  const slots = useRef<ReadonlyMap<string, number>>(new Map());
  const items = virtualizer.getVirtualItems();
  const slotOf = useMemo(
    () => (reorderable ? null : assignSlots(slots.current, items.map(({ index }) => tracks[index]!.id))),
    [items, tracks, reorderable],
  );
  useLayoutEffect(() => {
    if (slotOf) slots.current = slotOf;
  }, [slotOf]);
  const drawn = useMemo(() => {
    const dropMarkOf = (id: string): DropMark => {
      if (drag === null) return undefined;
      if (drag.active === id) return "dragged";
      if (drag.over !== id) return undefined;
      const from = list.positions.get(drag.active) ?? 0;
      const to = list.positions.get(id) ?? 0;
      return to < from ? "above" : "below";
    };
    return items.map(({ index, start }) => {
      const track = tracks[index]!;
      const rowProps = {
        track,
        position: index,
        stripe: index,
        selected: selection.has(track.id),
        selectedAbove: index > 0 && selection.has(tracks[index - 1]!.id),
        isPlaying: track.id === playingId,
        height: rowHeight,
        offset: start - HEADER_HEIGHT,
        handlers,
        dropMark: dropMarkOf(track.id),
      };
      return reorderable ? (
        <DraggableRow key={track.id} {...rowProps} />
      ) : (
        <TrackRow key={slotOf?.get(track.id) ?? track.id} {...rowProps} />
      );
    });
  }, [items, tracks, list, selection, playingId, rowHeight, handlers, drag, reorderable, slotOf]);

  let body;
  if (layout === "default") {
    body = (
      <>
        <TracksListHeader sortable={!reorderable} />
        <div className={styles.listBox} style={{ height: virtualizer.getTotalSize() }}>
          {drawn}
        </div>
      </>
    );
    if (reorderable) {
      body = (
        <DndContext sensors={sensors} measuring={DRAG_MEASURING} onDragStart={(event) => setDrag({ active: String(event.active.id), over: null })} onDragOver={onDragOver} onDragEnd={onDragEnd} onDragCancel={() => setDrag(null)}>
          {body}
        </DndContext>
      );
    }
  } else {
    let offset = 0;
    body = (data as readonly TracksGroup[]).map((group) => {
      const start = offset;
      offset += group.tracks.length;
      if (group.tracks.length === 0) return null;
      return (
        <TrackGroup key={group.label} group={group}>
          {group.tracks.map((track, index) => (
            <TrackRow
              key={track.id}
              track={track}
              position={start + index}
              stripe={index}
              selected={selection.has(track.id)}
              selectedAbove={index > 0 && selection.has(group.tracks[index - 1]!.id)}
              isPlaying={track.id === playingId}
              simplified
              showArtistInTitle={props.layout === "grouped" && props.showArtistInTitle === true}
              height={rowHeight}
              handlers={handlers}
            />
          ))}
        </TrackGroup>
      );
    });
  }

  return (
    <div
      ref={scrollRef}
      className={styles.tracksList}
      role="listbox"
      aria-multiselectable="true"
      aria-label={translate("eatWNX")}
      data-quorvel-list
      tabIndex={0}
      onKeyDown={onKeyDown}
      onScroll={onScroll}
    >
      {body}
    </div>
  );
}

function DraggableRow(props: Parameters<typeof TrackRow>[0]) {
  const id = props.track.id;
  const { setNodeRef: setDragRef, attributes, listeners } = useDraggable({ id });
  const { setNodeRef: setDropRef } = useDroppable({ id });
  const ref = useCallback(
    (node: HTMLDivElement | null) => {
      setDragRef(node);
      setDropRef(node);
    },
    [setDragRef, setDropRef],
  );
  // The row keeps its own role and focus; the drag kit adds its handlers.
  const { role: _role, tabIndex: _tabIndex, ...dragAttributes } = attributes;
  return <TrackRow {...props} dragRef={ref} dragAttributes={{ ...dragAttributes, ...listeners }} />;
}

function TrackGroup({ group, children }: { group: TracksGroup; children: React.ReactNode }) {
  return (
    <div className={styles.trackGroup} data-track-group={encodeURIComponent(group.label)}>
      <aside className={styles.groupAside}>
        <div className={styles.groupCover}>
          <Cover track={group.tracks[0]} iconSize={36} />
        </div>
        <h2 className={styles.groupLabel} dir="auto">
          {group.label}
        </h2>
        <div className={styles.groupMeta}>
          <div>
            {group.year ?? ""}
            {group.genres.length > 0 && ` - ${group.genres.join(", ")}`}
          </div>
          <div>
            <Message id="ya5FP6" values={{ 0: group.tracks.length }} />, {formatDuration(group.duration)}
          </div>
        </div>
      </aside>
      <div className={styles.groupRows}>{children}</div>
    </div>
  );
}
