import { Message } from "../../components/Message";

// Placeholder until this settings page lands.
export default function SettingsAudio() {
  return (
    <h2>
      <Message id="_rTz0M" />
    </h2>
  );
}
