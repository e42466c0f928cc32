set terminal pngcairo size 1400,1300 font 'sans,11' noenhanced
set output 'plot.png'
$plot << EOD
0 0 0 1 0 0 -3 1
0.1 0 0.015625 1 0 1 -2.5 1.25
0.2 0 0.03125 0 0 2 -2 1.5
0.30000000000000004 0 0.046875 0 1 3 -1.5 1.75
0.4 0 0.0625 0 1 4 -1 2
0.5 0 0.078125 0 1 3 -0.5 2.25
0.6000000000000001 0 0.09375 0 0 2 0 2.5
0.7 0 0.109375 1 0 1 0.5 nan
0.8 0 0.125 1 0 0 1 3
0.9000000000000001 0 0.140625 1 0 1 1.5 3.25
1 0 0.15625 0 0 2 2 3.5
1.1 0 0.171875 0 1 3 2.5 3.75
1.2000000000000002 0 0.1875 0 1 4 3 4
1.3000000000000003 0 0.203125 0 1 3 3.5 4.25
1.4 0 0.21875 0 0 2 4 4.5
1.5 0 0.234375 1 0 1 4.5 4.75
1.6 0 0.25 1 0 0 5 5
1.7000000000000002 0 0.265625 1 0 1 5.5 5.25
1.8000000000000003 0 0.28125 0 0 2 6 5.5
1.9 0 0.296875 0 1 3 6.5 5.75
2 1 0.3125 0 1 4 7 6
2.1 1 0.328125 0 1 3 7.5 6.25
2.2 1 0.34375 0 0 2 8 6.5
2.3 1 0.359375 1 0 1 8.5 6.75
2.4000000000000004 1 0.375 1 0 0 9 7
2.5 1 0.390625 1 0 1 9.5 7.25
2.6000000000000005 1 0.40625 0 0 2 10 7.5
2.7 1 0.421875 0 1 3 10.5 7.75
2.8 1 0.4375 0 1 4 11 8
2.9000000000000004 1 0.453125 0 1 3 11.5 8.25
3 1 0.46875 0 0 2 12 8.5
3.1000000000000005 1 0.484375 1 0 1 12.5 8.75
3.2 1 0.5 1 0 0 13 9
3.3 1 0.515625 1 0 1 13.5 9.25
3.4000000000000004 1 0.53125 0 0 2 14 9.5
3.5 1 0.546875 0 1 3 14.5 9.75
3.6000000000000005 1 0.5625 0 1 4 15 10
3.7 1 0.578125 0 1 3 15.5 10.25
3.8 1 0.59375 0 0 2 16 10.5
3.9000000000000004 1 0.609375 1 0 1 16.5 10.75
4 1 0.625 1 0 0 17 11
4.1000000000000005 1 0.640625 1 0 1 17.5 11.25
4.2 1 0.65625 0 0 2 18 11.5
4.3 1 0.671875 0 1 3 18.5 11.75
4.4 1 0.6875 0 1 4 19 12
4.500000000000001 1 0.703125 0 1 3 19.5 12.25
4.6 1 0.71875 0 0 2 20 12.5
4.7 1 0.734375 1 0 1 20.5 12.75
4.800000000000001 1 0.75 1 0 0 21 13
4.8999999999999995 1 0.765625 1 0 1 21.5 13.25
5 1 0.78125 0 0 2 22 13.5
5.1000000000000005 1 0.796875 0 1 3 22.5 13.75
5.200000000000001 1 0.8125 0 1 4 23 14
5.3 1 0.828125 0 1 3 23.5 14.25
5.4 1 0.84375 0 0 2 24 14.5
5.500000000000001 1 0.859375 1 0 1 24.5 14.75
5.6 1 0.875 1 0 0 25 15
5.7 1 0.890625 1 0 1 25.5 15.25
5.800000000000001 1 0.90625 0 0 2 26 15.5
5.8999999999999995 1 0.921875 0 1 3 26.5 15.75
EOD
set multiplot layout 4,1 title "demo.toml:  rl 1 ohm, 1 mH\012every step"
set lmargin 13
set rmargin 13
set grid
set key outside top right horizontal
set xtics format ''
set offsets graph 0, 0, 0.08, 0.08
set xrange [0:5.8999999999999995]
set arrow from 2, graph 0 to 2, graph 1 nohead front dt 2 lw 1.5 lc rgb '#b22222'
set label 1 "plant.r = 2" at 2, graph 0.93 left offset character 0.5, 0 front textcolor rgb '#b22222'
set autoscale y
set ylabel "iL (A)"
plot $plot using 1:($2) axes x1y1 with steps lw 2 lc rgb '#888888' title "reference (in0)", $plot using 1:($3) axes x1y1 with steps lw 1.5 lc rgb '#1f77b4' title "measured (in1)"
unset label
set ylabel "PWM1 over PWM2"
set yrange [-0.15:2.65]
set ytics ('0' 0, '1' 1, '0' 1.5, '1' 2.5)
set offsets graph 0, 0, 0, 0
plot $plot using 1:($4+1.5) axes x1y1 with steps lw 1.5 lc rgb '#d62728' title "PWM1 (out0)", $plot using 1:($5) axes x1y1 with steps lw 1.5 lc rgb '#2ca02c' title "PWM2 (out1)"
set ytics auto
set offsets graph 0, 0, 0.08, 0.08
set autoscale y
set ylabel "contador (counter steps)"
plot $plot using 1:($6) axes x1y1 with steps lw 1 lc rgb '#9467bd' title "contador (out6)"
set ylabel "uk (unit of the error)"
set y2label "uc (counter steps)"
set y2tics
set autoscale y
set autoscale y2
set xtics format '%g'
set xlabel 'time (ms)'
plot $plot using 1:($7) axes x1y1 with steps lw 1.5 lc rgb '#ff7f0e' title "uk (out2)", $plot using 1:($8) axes x1y2 with steps lw 1 dt 2 lc rgb '#17becf' title "uc (out7)"
unset multiplot
