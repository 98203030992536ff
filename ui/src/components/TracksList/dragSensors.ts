import type { MouseEvent as ReactMouseEvent } from "react";
import {
  KeyboardCode,
  KeyboardSensor,
  MouseSensor,
  TouchSensor,
  useSensor,
  useSensors,
  type KeyboardCoordinateGetter,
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

/**
 * Drag inputs of reorderable lists: the primary mouse button after 8 px of
 * movement (shorter movements stay clicks), a touch held for a quarter of a
 * second, or the keyboard (Space or Enter picks up, arrows move by 25 px,
 * Space, Enter or Tab drop, Escape cancels). A track list handles Enter
 * itself, so there only Space picks a row up. A control inside a row that
 * must not start a drag stops its "mousedown" and "touchstart".
 */
export function useTrackDragSensors({ enterPicksUp = true }: { enterPicksUp?: boolean } = {}) {
  return useSensors(
    useSensor(PrimaryMouseSensor, { activationConstraint: { distance: 8 } }),
    useSensor(TouchSensor, { activationConstraint: { delay: 250, tolerance: 5 } }),
    useSensor(KeyboardSensor, {
      keyboardCodes: {
        start: enterPicksUp ? [KeyboardCode.Space, KeyboardCode.Enter] : [KeyboardCode.Space],
        cancel: [KeyboardCode.Esc],
        end: [KeyboardCode.Space, KeyboardCode.Enter, KeyboardCode.Tab],
      },
      coordinateGetter: byStep,
    }),
  );
}
