import { Message } from "../../components/Message";

// Placeholder until this settings page lands.
export default function SettingsUI() {
  return (
    <h2>
      <Message id="GfnKOF" />
    </h2>
  );
}
