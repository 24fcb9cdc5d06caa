// Entry: mounts the page and starts it.
import { render } from 'preact';
import './styles.css';
import { App } from './ui/app_root';
import { start } from './app';

render(<App />, document.getElementById('app')!);
void start();
