import { Message } from "../../components/Message";

// Placeholder until this settings page lands.
export default function SettingsLibrary() {
  return (
    <h2>
      <Message id="exYcTF" />
    </h2>
  );
}
