import { useEffect, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import {
  KeyboardCode,
  KeyboardSensor,
  MouseSensor,
  TouchSensor,
  useSensor,
  useSensors,
  type Activators,
  type KeyboardCoordinateGetter,
  type KeyboardSensorOptions,
  type KeyboardSensorProps,
  type MouseSensorOptions,
} from "@dnd-kit/core";

const STEP = 25;

const byStep: KeyboardCoordinateGetter = (event, { currentCoordinates }) => {
  switch (event.code) {
    case KeyboardCode.Down:
      return { ...currentCoordinates, y: currentCoordinates.y + STEP };
    case KeyboardCode.Up:
      return { ...currentCoordinates, y: currentCoordinates.y - STEP };
    case KeyboardCode.Right:
      return { ...currentCoordinates, x: currentCoordinates.x + STEP };
    case KeyboardCode.Left:
      return { ...currentCoordinates, x: currentCoordinates.x - STEP };
    default:
      return undefined;
  }
};

/**
 * The mouse's primary button picks a row up. It listens to mouse events, not
 * pointer events: WebKit turns a press into a "pointermove" (no "pointerdown")
 * while it still counts an earlier button as held, and it does so after every
 * native context menu, whose grab takes that button's release. The mouse
 * events themselves always come.
 */
export class PrimaryMouseSensor extends MouseSensor {
  static override activators = [
    {
      eventName: "onMouseDown" as const,
      handler: ({ nativeEvent: event }: ReactMouseEvent, { onActivation }: MouseSensorOptions) => {
        if (event.button !== 0) return false;
        onActivation?.({ event });
        return true;
      },
    },
  ];
}

// The keys of a lifted row, by key value and by code.
const DRAG_KEYS = new Set([" ", "Space", "Enter", "NumpadEnter", "Escape", "Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"]);

/** Where a list's keyboard sensor leaves the way to put its lifted row back. */
interface Lift {
  cancel?: () => void;
}

interface TrackKeyboardOptions extends KeyboardSensorOptions {
  lift?: Lift;
}

// The drag kit's own handlers of a key and of a cancel while a row is lifted
// (bound to the sensor when it is made).
interface SensorHandlers {
  handleKeyDown(event: KeyboardEvent): void;
  handleCancel(event: Event): void;
}

/**
 * The keyboard drag of the drag kit, whose keys are the drag's alone. The kit
 * lets the key that lifts a row travel on and hears the keys of the drag on
 * the document, after the page's own handlers: Space would also play or
 * pause, the arrows would also move the list's selection and seek, Escape
 * would also close the popup the list is in. Here the lifting key stops at
 * the row, and until the row is dropped the drag's keys are taken on the
 * window, before anything else hears them, and handed to the drag.
 */
export class TrackKeyboardSensor extends KeyboardSensor {
  static override activators: Activators<TrackKeyboardOptions> = [
    {
      eventName: "onKeyDown",
      handler: (event: ReactKeyboardEvent, options, context) => {
        const lifted = KeyboardSensor.activators[0]!.handler(event, options, context);
        if (lifted === true) event.stopPropagation();
        return lifted;
      },
    },
  ];

  constructor(props: KeyboardSensorProps) {
    let handlers: SensorHandlers | undefined;
    const lift = (props.options as TrackKeyboardOptions).lift;
    const onKey = (event: KeyboardEvent) => {
      if (!DRAG_KEYS.has(event.key) && !DRAG_KEYS.has(event.code)) return;
      event.stopPropagation();
      handlers?.handleKeyDown(event);
    };
    const cancel = () => handlers?.handleCancel(new Event("cancel"));
    const release = () => {
      window.removeEventListener("keydown", onKey, true);
      if (lift?.cancel === cancel) lift.cancel = undefined;
    };
    super({
      ...props,
      onEnd: () => {
        release();
        props.onEnd();
      },
      onCancel: () => {
        release();
        props.onCancel();
      },
    });
    handlers = this as unknown as SensorHandlers;
    window.addEventListener("keydown", onKey, true);
    if (lift) lift.cancel = cancel;
  }
}

/**
 * Drag inputs of reorderable lists: the primary mouse button after 8 px of
 * movement (shorter movements stay clicks), a touch held for a quarter of a
 * second, or the keyboard (Space or Enter picks up, arrows move by 25 px,
 * Space, Enter or Tab drop, Escape cancels; nothing else hears these keys
 * while the row is lifted). A track list handles Enter
 * itself, so there only Space picks a row up. A control inside a row that
 * must not start a drag stops its "mousedown" and "touchstart".
 */
export function useTrackDragSensors({ enterPicksUp = true }: { enterPicksUp?: boolean } = {}) {
  // A list that goes away while its row is lifted (the view left by a
  // shortcut, the popup closed) puts the row back and gives the keys back.
  const [lift] = useState<Lift>({});
  useEffect(() => () => lift.cancel?.(), [lift]);
  return useSensors(
    useSensor(PrimaryMouseSensor, { activationConstraint: { distance: 8 } }),
    useSensor(TouchSensor, { activationConstraint: { delay: 250, tolerance: 5 } }),
    useSensor(TrackKeyboardSensor, {
      lift,
      keyboardCodes: {
        start: enterPicksUp ? [KeyboardCode.Space, KeyboardCode.Enter] : [KeyboardCode.Space],
        cancel: [KeyboardCode.Esc],
        end: [KeyboardCode.Space, KeyboardCode.Enter, KeyboardCode.Tab],
      },
      coordinateGetter: byStep,
    }),
  );
}
