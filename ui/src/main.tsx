import './main/global.css';
import { mountWindowScreen } from './main/mountWindowScreen';

mountWindowScreen();
