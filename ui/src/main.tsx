import "./styles/global.css";
import { boot } from "./boot";

void boot();
