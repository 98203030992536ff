import {
  KeyboardCode,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type KeyboardCoordinateGetter,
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
 * Drag inputs of reorderable lists: the primary pointer button after 8 px of
 * movement (shorter movements stay clicks), or the keyboard (Space or Enter
 * picks up, arrows move by 25 px, Space, Enter or Tab drop, Escape cancels).
 * A track list handles Enter itself, so there only Space picks a row up.
 */
export function useTrackDragSensors({ enterPicksUp = true }: { enterPicksUp?: boolean } = {}) {
  return useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 8 } }),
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
